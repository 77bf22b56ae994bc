#include "service/plugins/FatalSignalTrail.h"

#include "mylib/Mutex.h"
#include "mylib/MutexLock.h"
#include "mylib/myLogManager.h"
#include "mylib/myfunction.h"
#include "mylib/port.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>

namespace {

// How long the handler waits for the log writer to write out the lines queued
// before the signal; the writer may itself be stuck (e.g. on the thread that crashed).
const long kDrainWaitMs = 2000;
// How long it waits for the console to take the trail.
const int kConsoleWaitMs = 1000;

const int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

// The log file in use, for the handler: opened by install, and made to refer
// to each new file the log opens (followLogFile), so its number never
// changes while the handler may write to it.
std::atomic<int> s_logFd{-1};
// Serialises install and followLogFile (the main and the log writer thread).
mylib::Mutex s_followLock;
// Set once by install, read by the handler.
long s_utcOffsetSeconds = 0;

// Per-thread record of the plug-in call in progress. Plain data in static
// thread storage, so the handler reads it without allocating.
thread_local const char* t_library = nullptr;
thread_local char t_funcname[128];
thread_local char t_taskid[128];
thread_local char t_peer[64];

// Where the trail is echoed: the real standard output.
std::atomic<int> s_consoleFd{STDOUT_FILENO};

// The service's count of requests in flight, once set.
std::atomic<const std::atomic<size_t>*> s_inFlight{nullptr};

// Copies text into a per-thread buffer, cut to fit.
template <size_t N>
void keep(char (&buffer)[N], std::string_view text) {
    const size_t n = text.size() < N ? text.size() : N - 1;
    text.copy(buffer, n);
    buffer[n] = '\0';
}

// A fixed buffer that the handler fills with async-signal-safe appends only.
class LineBuffer {
public:
    void text(const char* s) {
        while (*s != '\0' && m_length + 1 < sizeof(m_data)) {
            m_data[m_length++] = *s++;
        }
    }
    void number(unsigned long long n, int minDigits = 1) {
        char digits[24];
        int count = 0;
        do {
            digits[count++] = static_cast<char>('0' + n % 10);
            n /= 10;
        } while (n != 0 && count < 24);
        while (count < minDigits && count < 24) {
            digits[count++] = '0';
        }
        while (count > 0 && m_length + 1 < sizeof(m_data)) {
            m_data[m_length++] = digits[--count];
        }
    }
    const char* data() const { return m_data; }
    size_t size() const { return m_length; }

private:
    char m_data[1024];
    size_t m_length = 0;
};

// Civil date of a day count since 1970-01-01 (proleptic Gregorian calendar).
void civilFromDays(long long z, long long& year, unsigned& month, unsigned& day) {
    z += 719468;
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    day = doy - (153 * mp + 2) / 5 + 1;
    month = mp < 10 ? mp + 3 : mp - 9;
    year = static_cast<long long>(yoe) + era * 400 + (month <= 2 ? 1 : 0);
}

// "[MM/DD/YYYY HH:MM:SS.mmm]  " of now, in the local time offset taken at install.
void appendTimeStamp(LineBuffer& line) {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    const long long local = static_cast<long long>(now.tv_sec) + s_utcOffsetSeconds;
    long long days = local / 86400;
    long long seconds = local % 86400;
    if (seconds < 0) {
        seconds += 86400;
        --days;
    }
    long long year = 0;
    unsigned month = 0;
    unsigned day = 0;
    civilFromDays(days, year, month, day);
    line.text("[");
    line.number(month, 2);
    line.text("/");
    line.number(day, 2);
    line.text("/");
    line.number(static_cast<unsigned long long>(year), 4);
    line.text(" ");
    line.number(static_cast<unsigned long long>(seconds / 3600), 2);
    line.text(":");
    line.number(static_cast<unsigned long long>(seconds / 60 % 60), 2);
    line.text(":");
    line.number(static_cast<unsigned long long>(seconds % 60), 2);
    line.text(".");
    line.number(static_cast<unsigned long long>(now.tv_nsec / 1000000), 3);
    line.text("]  ");
}

unsigned long long threadId() {
    return static_cast<unsigned long long>(mylib::port::threadId());
}

// Waits (bounded) until the writer has written every line queued before now.
void drainLog() {
    const uint64_t mark = g_Log.linesQueued();
    struct timespec step = {0, 5 * 1000 * 1000};
    for (long waited = 0; g_Log.linesWritten() < mark && waited < kDrainWaitMs; waited += 5) {
        nanosleep(&step, nullptr);
    }
}

void onFatalSignal(int signo) {
    const int savedErrno = errno;
    drainLog();

    const char* name = mylib::signalName(signo);
    LineBuffer line;
    appendTimeStamp(line);
    line.text("Thread Id: ");
    line.number(threadId());
    line.text(", ");
    line.text(s_szLevel[LLCritical]);
    line.text(":Fatal signal ");
    line.text(name != nullptr ? name : "signal");
    line.text(" (");
    line.number(static_cast<unsigned long long>(signo));
    line.text(")");
    if (t_library != nullptr) {
        line.text(" in metaCall of plug-in(");
        line.text(t_library);
        line.text("), funcname(");
        line.text(t_funcname);
        line.text("), taskid(");
        line.text(t_taskid);
        line.text("), peer(");
        line.text(t_peer);
        line.text(")");
    }
    const std::atomic<size_t>* inFlight = s_inFlight.load();
    if (inFlight != nullptr) {
        line.text("; ");
        line.number(inFlight->load());
        line.text(" requests in flight");
    }
    line.text("\n");
    const int logFd = s_logFd.load();
    if (logFd >= 0) {
        mylib::writeAll(logFd, line.data(), line.size());
    }
    // The console echo of a log line is followed by an empty line. Only when
    // the console takes it within a moment: a stalled one must not keep the
    // process alive.
    const int console = s_consoleFd.load();
    struct pollfd ready = {console, POLLOUT, 0};
    if (console >= 0 && poll(&ready, 1, kConsoleWaitMs) == 1 && (ready.revents & POLLOUT) != 0) {
        mylib::writeAll(console, line.data(), line.size());
        mylib::writeAll(console, "\n", 1);
    }

    // The handler was installed to reset itself on entry: the signal, blocked
    // while the handler runs, is delivered again with its default action.
    errno = savedErrno;
    raise(signo);
}

// On the log writer's thread, for every file the log opens: the trail goes
// to the file in use at the crash, also after the hour has changed.
void followLogFile(const std::string& path) {
    const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) {
        return;
    }
    mylib::MutexLock lock(s_followLock);
    const int current = s_logFd.load();
    if (current < 0) {
        s_logFd.store(fd);
        return;
    }
    mylib::port::replaceDescriptor(current, fd);
    close(fd);
}

// The trail's set-up after its log descriptor is chosen: the zone offset of
// its time stamps and the handlers.
void setUp() {
    const time_t now = time(nullptr);
    struct tm local;
    if (localtime_r(&now, &local) != nullptr) {
        s_utcOffsetSeconds = local.tm_gmtoff;
    }
    for (const int signo : kSignals) {
        mylib::port::setSignalHandler(signo, onFatalSignal, mylib::port::kSignalResetOnEntry);
    }
}

}  // namespace

void FatalSignalTrail::install(const std::string& logPath) {
    // Followed first: a file the writer opens meanwhile takes the place of
    // logPath, never the other way round.
    g_Log.getLogFile().setOpenedHook(&followLogFile);
    {
        mylib::MutexLock lock(s_followLock);
        if (s_logFd.load() < 0) {
            s_logFd.store(open(logPath.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
        }
    }
    setUp();
}

void FatalSignalTrail::installOnDescriptor(int fd) {
    s_logFd.store(fd);
    s_consoleFd.store(-1);
    setUp();
}

void FatalSignalTrail::beginMessage(std::string_view funcname, std::string_view taskid,
                                    std::string_view peer) {
    keep(t_funcname, funcname);
    keep(t_taskid, taskid);
    keep(t_peer, peer);
}

void FatalSignalTrail::echoTo(int console) {
    s_consoleFd.store(console);
}

void FatalSignalTrail::countInFlight(const std::atomic<size_t>* requests) {
    s_inFlight.store(requests);
}

void FatalSignalTrail::enterPlugin(const char* library) {
    t_library = library;
}

void FatalSignalTrail::leavePlugin() {
    t_library = nullptr;
}

void FatalSignalTrail::endMessage() {
    t_library = nullptr;
    t_funcname[0] = '\0';
    t_taskid[0] = '\0';
    t_peer[0] = '\0';
}
