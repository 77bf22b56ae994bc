#include "service/plugins/FatalSignalTrail.h"

#include "mylib/myLogManager.h"
#include "mylib/myfunction.h"
#include "mylib/port.h"

#include <fcntl.h>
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

const int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

// Set once by install, read by the handler.
int s_logFd = -1;
// Whether the handler echoes the trail on standard output.
bool s_echo = true;
long s_utcOffsetSeconds = 0;

// Per-thread record of the plug-in call in progress. Plain data in static
// thread storage, so the handler reads it without allocating.
thread_local const char* t_library = nullptr;
thread_local char t_funcname[128];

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
        line.text(")");
    }
    line.text("\n");
    if (s_logFd >= 0) {
        mylib::writeAll(s_logFd, line.data(), line.size());
    }
    // The console echo of a log line is followed by an empty line.
    if (s_echo) {
        mylib::writeAll(STDOUT_FILENO, line.data(), line.size());
        mylib::writeAll(STDOUT_FILENO, "\n", 1);
    }

    // The handler was installed to reset itself on entry: the signal, blocked
    // while the handler runs, is delivered again with its default action.
    errno = savedErrno;
    raise(signo);
}

}  // namespace

void FatalSignalTrail::install(const std::string& logPath) {
    installOnDescriptor(open(logPath.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    s_echo = true;
}

void FatalSignalTrail::installOnDescriptor(int fd) {
    s_logFd = fd;
    s_echo = false;
    const time_t now = time(nullptr);
    struct tm local;
    if (localtime_r(&now, &local) != nullptr) {
        s_utcOffsetSeconds = local.tm_gmtoff;
    }
    for (const int signo : kSignals) {
        mylib::port::setSignalHandler(signo, onFatalSignal, mylib::port::kSignalResetOnEntry);
    }
}

void FatalSignalTrail::beginMessage(const std::string& funcname) {
    const size_t n =
        funcname.size() < sizeof(t_funcname) ? funcname.size() : sizeof(t_funcname) - 1;
    std::memcpy(t_funcname, funcname.data(), n);
    t_funcname[n] = '\0';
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
}
