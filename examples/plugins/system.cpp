// Example plug-in "system": answers "getSystemInfo" with the host name, the
// operating system, the process id and the system's uptime in seconds, and
// prints the same on the console for its own console line "sysinfo", under
// the standard-output lock the service hands over in "init".
#include <qir/plugin.h>

#include <sys/utsname.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>

#if defined(__APPLE__)
#include <sys/sysctl.h>
#else
#include <sys/sysinfo.h>
#endif

namespace {

struct SystemInfo {
    std::string hostname;
    std::string os;
    LONG64 pid;
    LONG64 uptime;  // seconds since the system started
};

LONG64 system_uptime() {
#if defined(__APPLE__)
    struct timeval boot;
    size_t size = sizeof boot;
    int mib[2] = {CTL_KERN, KERN_BOOTTIME};
    if (sysctl(mib, 2, &boot, &size, nullptr, 0) != 0) {
        return 0;
    }
    return static_cast<LONG64>(std::time(nullptr) - boot.tv_sec);
#else
    struct sysinfo si;
    if (sysinfo(&si) != 0) {
        return 0;
    }
    return static_cast<LONG64>(si.uptime);
#endif
}

SystemInfo collect() {
    SystemInfo info;
    char host[256] = {0};
    if (gethostname(host, sizeof host - 1) == 0) {
        info.hostname = host;
    }
    struct utsname u;
    if (uname(&u) == 0) {
        info.os = std::string(u.sysname) + " " + u.release + " " + u.machine;
    }
    info.pid = static_cast<LONG64>(getpid());
    info.uptime = system_uptime();
    return info;
}

std::string trimmed(std::string s) {
    const char* blanks = " \t\r\n";
    size_t b = s.find_first_not_of(blanks);
    if (b == std::string::npos) {
        return std::string();
    }
    return s.substr(b, s.find_last_not_of(blanks) - b + 1);
}

}  // namespace

extern "C" int metaCall(value request, value* result) {
    const value& req = request;
    const std::string name = req["funcname"];

    if (name == "init") {
        // Adopt the service's standard-output lock, then let the other
        // plug-ins see "init" as well.
        LONG64 address = req["params"]["stdoutmutex"];
        if (address != 0) {
            mylib::resetstdoutmutex(reinterpret_cast<void*>(static_cast<uintptr_t>(address)));
        }
        return QIR_NOT_HANDLED;
    }

    if (name == "command") {
        if (trimmed(req["params"]["command"]) != "sysinfo") {
            return QIR_NOT_HANDLED;
        }
        SystemInfo info = collect();
        const mylib::StdoutLock lock;
        std::printf("host name : %s\n", info.hostname.c_str());
        std::printf("system    : %s\n", info.os.c_str());
        std::printf("process id: %lld\n", static_cast<long long>(info.pid));
        std::printf("uptime    : %lld s\n", static_cast<long long>(info.uptime));
        std::fflush(stdout);
        return QIR_HANDLED;
    }

    if (name == "getSystemInfo" && result) {
        SystemInfo info = collect();
        value& r = *result;
        r["hostname"] = info.hostname;
        r["os"] = info.os;
        r["pid"] = info.pid;
        r["uptime"] = info.uptime;
        return QIR_HANDLED;
    }

    return QIR_NOT_HANDLED;
}
