// Test plug-in that misbehaves as third-party plug-ins do:
//   "hang"       sleeps params.s seconds (default an hour), answers {"slept":true};
//   "spin"       keeps a core busy for params.s seconds (default an hour);
//   "exit"       calls exit(params.status), "quickexit" quick_exit(params.status);
//   "abort"      calls abort();
//   "flood"      writes params.mb MiB (default 50) to standard output, answers {"written":bytes};
//   "big"        answers {"data":<params.bytes bytes of 'x'>} (default 16 MiB).
// Every other message is passed on.
#include <qir/plugin.h>

#include "params.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

extern "C" int metaCall(value request, value* result) {
    if (!result)
        return QIR_NOT_HANDLED;
    const value& req = request;
    const std::string name = req["funcname"];
    if (name == "hang") {
        std::this_thread::sleep_for(std::chrono::seconds(intParam(req, "s", 3600)));
        (*result)["slept"] = true;
        return QIR_HANDLED;
    }
    if (name == "spin") {
        const auto end =
            std::chrono::steady_clock::now() + std::chrono::seconds(intParam(req, "s", 3600));
        volatile unsigned long long turns = 0;
        while (std::chrono::steady_clock::now() < end)
            turns = turns + 1;
        (*result)["spun"] = true;
        return QIR_HANDLED;
    }
    if (name == "exit")
        std::exit(static_cast<int>(intParam(req, "status", 0)));
    if (name == "quickexit")
        std::quick_exit(static_cast<int>(intParam(req, "status", 0)));
    if (name == "abort")
        std::abort();
    if (name == "flood") {
        const std::string line(1023, 'f');
        const long long bytes = intParam(req, "mb", 50) * 1024 * 1024;
        long long written = 0;
        const std::string chunk = line + "\n";
        while (written < bytes) {
            const ssize_t n = ::write(STDOUT_FILENO, chunk.data(), chunk.size());
            if (n <= 0)
                break;
            written += n;
        }
        (*result)["written"] = static_cast<LONG64>(written);
        return QIR_HANDLED;
    }
    if (name == "big") {
        (*result)["data"] = std::string(static_cast<size_t>(intParam(req, "bytes", 16 << 20)), 'x');
        return QIR_HANDLED;
    }
    return QIR_NOT_HANDLED;
}
