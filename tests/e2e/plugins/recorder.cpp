// Test plug-in: appends every message it receives, as one line of compact
// JSON, to the file named by the environment variable QIR_E2E_RECORD, and
// answers 1 (not handled) so that the dispatch goes on. For "init" it adds a
// line that says whether the two addresses it was given are the shared
// standard-output lock and the process's standard output.
#include <qir/plugin.h>
#include <qir/stdout_lock.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <string>

namespace {

std::mutex g_mu;

void record(const std::string& line) {
    const char* path = std::getenv("QIR_E2E_RECORD");
    if (!path)
        return;
    std::lock_guard<std::mutex> lk(g_mu);
    int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    std::string text = line + "\n";
    ssize_t n = ::write(fd, text.data(), text.size());
    (void)n;
    ::close(fd);
}

}  // namespace

extern "C" int metaCall(value request, value* result) {
    const value& req = request;
    // The SDK's own writer gives the compact JSON text of the message.
    std::ostringstream line;
    line << req;
    record(std::string(result ? "request " : "message ") + line.str());
    if (!result && req.is_struct() && std::string(req["funcname"]) == "init") {
        const value& params = req["params"];
        auto address = [&](const char* name) -> intptr_t {
            return params.has(name) && params[name].is_int()
                       ? static_cast<intptr_t>(static_cast<_int>(params[name]))
                       : 0;
        };
        bool lockOk = address("stdoutmutex") == reinterpret_cast<intptr_t>(mylib::getstdoutmutex());
        bool streamOk = address("stdout") == reinterpret_cast<intptr_t>(stdout) ||
                        address("stdout") == reinterpret_cast<intptr_t>(&stdout);
        record(std::string("check {\"stdoutmutex_is_shared_lock\":") + (lockOk ? "true" : "false") +
               ",\"stdout_is_stdout\":" + (streamOk ? "true" : "false") + "}");
    }
    return 1;
}
