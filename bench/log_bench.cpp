// Logger throughput: several threads log through g_Log into its file while
// standard output (the console echo) goes to /dev/null; then the file is read
// back to check that every line arrived and each thread's lines kept their order.
#include "mylib/myLogManager.h"
#include "mylib/myfunction.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace {

void usage(const char* program) {
    fprintf(stderr,
            "usage: %s [total-lines [threads]]\n"
            "  Logs total-lines lines (default 1000000) from threads threads (default 8)\n"
            "  through the global logger. The program itself points its standard output\n"
            "  at /dev/null while logging (no shell redirection needed) and restores it to\n"
            "  print the results. Exit status 0 when every line reached the log file in\n"
            "  per-thread order, 1 otherwise, 2 on bad arguments.\n",
            program);
}

// The end pointer must have moved and must stand on the final NUL, so "" and "12x" are refused.
// Zero is refused too, because main divides by the thread count. On failure value may already be
// overwritten, so the caller must not go on with it.
bool parseCount(const char* text, unsigned long& value) {
    char* end = nullptr;
    value = strtoul(text, &end, 10);
    return end != text && *end == '\0' && value > 0;
}

// Checks the log file: every line is "<stamp>  Thread Id: <id>, LLInfo\t\t:bench <t> <n>",
// each thread's numbers run 0, 1, 2, ... without a gap, and the totals match.
bool verify(const std::string& path, unsigned long threads,
            const std::vector<unsigned long>& perThread) {
    std::ifstream in(path);
    if (!in) {
        fprintf(stderr, "cannot read %s\n", path.c_str());
        return false;
    }
    const std::string marker = ", LLInfo\t\t:bench ";
    // next[t] serves twice: it is the number expected from thread t's next line and the count of
    // its lines seen so far.
    std::vector<unsigned long> next(threads, 0);
    std::string line;
    unsigned long count = 0;
    while (std::getline(in, line)) {
        ++count;
        const std::string::size_type at = line.find(marker);
        unsigned long t = 0, n = 0;
        // The first "]  Thread Id: " must start at index 24, which leaves 23 characters for the
        // stamp after the opening bracket. The order of the tests matters: at is checked before it
        // is used as an offset, and t is range-checked before it indexes next.
        if (line.compare(0, 1, "[") != 0 || line.find("]  Thread Id: ") != 24 ||
            at == std::string::npos ||
            sscanf(line.c_str() + at + marker.size(), "%lu %lu", &t, &n) != 2 || t >= threads) {
            fprintf(stderr, "malformed line %lu: %s\n", count, line.c_str());
            return false;
        }
        // A lost, repeated or reordered line shows up here: after 0 and 1 the thread must show 2,
        // so a 3 or a second 1 fails. Lines of different threads may interleave freely.
        if (n != next[t]) {
            fprintf(stderr, "thread %lu: line %lu found where %lu was expected\n", t, n, next[t]);
            return false;
        }
        ++next[t];
    }
    // Lines missing from the end of a thread's run leave no gap for the loop above to notice; only
    // the totals show them.
    for (unsigned long t = 0; t < threads; ++t) {
        if (next[t] != perThread[t]) {
            fprintf(stderr, "thread %lu: %lu of %lu lines in the file\n", t, next[t], perThread[t]);
            return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    unsigned long total = 1000000;
    unsigned long threads = 8;
    if ((argc > 1 && !parseCount(argv[1], total)) || (argc > 2 && !parseCount(argv[2], threads)) ||
        argc > 3) {
        usage(argv[0]);
        return 2;
    }
    std::vector<unsigned long> perThread(threads, total / threads);
    // Spreads the remainder: 10 lines over 4 threads give 2 each, and the 2 left over make it 3,
    // 3, 2, 2.
    for (unsigned long t = 0; t < total % threads; ++t) {
        ++perThread[t];
    }

    // Start from an empty file: the logger appends to the file of the current hour.
    mylib::myLogFile& file = g_Log.getLogFile();
    file.setLogName("bench");
    file.initDirPath("");
    std::remove((file.getDirPath() + file.newFileName()).c_str());

    // Text still buffered would otherwise be written to /dev/null after the switch.
    fflush(stdout);
    // Keeps the original standard output open under a second descriptor, so it can be put back for
    // the results.
    const int savedStdout = dup(1);
    const int devNull = open("/dev/null", O_WRONLY);
    if (savedStdout < 0 || devNull < 0 || dup2(devNull, 1) < 0) {
        perror("redirecting standard output");
        return 1;
    }
    // Descriptor 1 now refers to /dev/null by itself, so this one is no longer needed.
    close(devNull);

    g_Log.SetLevel(LLAll);
    g_Log.Start();
    g_Log.inputCharset = CharsetUtf8;
    g_Log.outputCharset = CharsetUtf8;

    const auto begin = std::chrono::steady_clock::now();
    std::vector<std::thread> workers;
    for (unsigned long t = 0; t < threads; ++t) {
        // t is captured by value, because the loop changes it while earlier workers run.
        workers.emplace_back([t, count = perThread[t]] {
            // Two 20-digit numbers need 6 + 20 + 1 + 20 characters and the NUL, 48 bytes, so no
            // message is cut.
            char message[64];
            for (unsigned long n = 0; n < count; ++n) {
                snprintf(message, sizeof(message), "bench %lu %lu", t, n);
                g_Log.Log(LLInfo, std::string(), message);
            }
        });
    }
    for (std::thread& w : workers) {
        w.join();
    }
    // Taken before Stop, so it measures how long the callers were held up, apart from the time
    // until the lines are written.
    const auto logged = std::chrono::steady_clock::now();
    // Called after the joins, when no worker can log any more.
    g_Log.Stop();  // writes out what is still queued
    const auto written = std::chrono::steady_clock::now();

    // Both buffers are emptied while descriptor 1 still points at /dev/null; a leftover echo would
    // otherwise mix with the results.
    std::cout.flush();
    fflush(stdout);
    dup2(savedStdout, 1);
    close(savedStdout);

    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    const double logSeconds = std::chrono::duration<double>(logged - begin).count();
    const double totalSeconds = std::chrono::duration<double>(written - begin).count();
    const std::string path = file.getDirPath() + file.getFileName();
    file.Close();

    printf("lines: %lu from %lu threads\n", total, threads);
    printf("callers done: %.3f s (%.0f lines/s)\n", logSeconds, total / logSeconds);
    printf("all lines written: %.3f s (%.0f lines/s)\n", totalSeconds, total / totalSeconds);
    // On Linux ru_maxrss is in KiB, so dividing by 1024 gives MiB.
    printf("peak RSS: %.1f MiB\n", usage.ru_maxrss / 1024.0);
    printf("log file: %s\n", path.c_str());
    fflush(stdout);

    if (!verify(path, threads, perThread)) {
        printf("check: FAILED (log file kept)\n");
        return 1;
    }
    printf("check: every line present, per-thread order kept\n");
    // The file goes away only after a passed check; a failed one returns earlier and leaves it for
    // inspection.
    std::remove(path.c_str());
    return 0;
}
