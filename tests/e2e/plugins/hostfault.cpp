// Test plug-in for the plug-in host process:
//   "exit"   calls exit(params.status) (default 0) in the middle of the call;
//   "leak"   allocates params.mb MiB (default 10), touches every page and keeps
//            it for good; answers {"leaked":mb};
//   "pid"    answers {"pid":<the process id the plug-in runs in>};
//   "print"  writes params.text and a line end on standard output, and
//            "complaint " params.text on standard error; answers {"printed":true}.
// Every other message is passed on.
#include "params.h"

#include <qir/plugin.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int metaCall(value request, value* result) {
    if (!result)
        return QIR_NOT_HANDLED;
    const value& req = request;
    const std::string name = req["funcname"];
    if (name == "exit") {
        std::exit(static_cast<int>(intParam(req, "status", 0)));
    }
    if (name == "leak") {
        const long long mb = intParam(req, "mb", 10);
        const size_t bytes = static_cast<size_t>(mb) << 20;
        char* block = static_cast<char*>(std::malloc(bytes));
        if (block == nullptr)
            return QIR_FAILED;
        std::memset(block, 0x5a, bytes);
        (*result)["leaked"] = static_cast<_int>(mb);
        return QIR_HANDLED;
    }
    if (name == "pid") {
        (*result)["pid"] = static_cast<_int>(::getpid());
        return QIR_HANDLED;
    }
    if (name == "print") {
        const std::string text = req["params"]["text"];
        std::printf("%s\n", text.c_str());
        std::fflush(stdout);
        std::fprintf(stderr, "complaint %s\n", text.c_str());
        (*result)["printed"] = true;
        return QIR_HANDLED;
    }
    return QIR_NOT_HANDLED;
}
