#include "service/plugins/PluginHostServer.h"

#include "service/engine/ErrorCodes.h"
#include "service/plugins/FatalSignalTrail.h"
#include "service/plugins/HostChannel.h"
#include "service/plugins/PluginLogSink.h"
#include "service/plugins/SDKManager.h"

#include "mylib/ThreadPool.h"
#include "mylib/myFormat.h"
#include "mylib/myLogManager.h"
#include "mylib/port.h"

#include <qir/plugin.h>

#include <fcntl.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <sstream>
#include <string>

namespace {

// The channel to the service, for the log sink; set before any thread logs.
HostChannel* s_channel = nullptr;

// Every finished log line of this process goes to the service, which writes it.
void forwardLine(std::string& line) {
    s_channel->send(HostChannel::Log, 0, 0, line);
}

// One context per serving thread, reused for each call: the request and the
// result live in it as they live in a connection's context in the service.
struct CallContext {
    struct soap* ctx = soap_new1(SOAP_C_UTFSTRING);
    CallContext() {
        // The service has bounded the request already; these are its bytes.
        qir_json_set_limits(ctx, 0, 0);
        qir_json_set_max_memory(ctx, 0);
    }
    ~CallContext() {
        soap_destroy(ctx);
        soap_end(ctx);
        soap_free(ctx);
    }
};

// Serves one call frame on a pool thread and sends its answer.
void serveCall(SDKManager* plugins, HostChannel* channel, HostChannel::Frame frame) {
    thread_local CallContext context;
    struct soap* ctx = context.ctx;
    int code = qir_code::kException;
    std::string answer;
    {
        value request(ctx);
        value result(ctx);
        std::istringstream in(frame.payload);
        if (!(in >> request)) {
            answer = "the plug-in host could not read the request";
        } else {
            try {
                code = plugins->metaCall(request, frame.code != 0 ? &result : nullptr);
                if (code == qir_code::kHandled && frame.code != 0) {
                    std::ostringstream out;
                    out << result;
                    answer = out.str();
                }
            } catch (const std::exception& e) {
                code = qir_code::kException;
                answer = e.what();
            } catch (...) {
                code = qir_code::kException;
                answer.clear();
            }
        }
    }
    soap_destroy(ctx);
    soap_end(ctx);
    if (answer.size() > HostChannel::kMaxPayload) {
        code = qir_code::kException;
        answer = "the plug-in's result is larger than the plug-in host can pass on";
    }
    channel->send(HostChannel::Answer, frame.id, code, answer);
}

}  // namespace

bool PluginHostServer::isInvocation(int argc, char** argv) {
    return argc == 3 && std::strcmp(argv[1], kArgument) == 0;
}

int PluginHostServer::run(SDKManager& plugins, int argc, char** argv) {
    (void)argc;
    const int callers = std::max(1, std::atoi(argv[2]));
    // The service's own signals are its business: a terminal's Ctrl-C or a
    // stop sent to the whole group must not end the plug-ins before their
    // "deinit"; the host ends when the service says so or is gone.
    for (int signo : {SIGINT, SIGHUP, SIGTERM, SIGPIPE}) {
        mylib::port::setSignalHandler(signo, SIG_IGN, mylib::port::kSignalPlain);
    }
    // Children a plug-in starts must not hold the channel open.
    ::fcntl(kChannelFd, F_SETFD, FD_CLOEXEC);
    ::fcntl(kTrailFd, F_SETFD, FD_CLOEXEC);
    HostChannel channel(kChannelFd);
    s_channel = &channel;
    g_Log.SetLevel(LLAll);
    g_Log.inputCharset = CharsetUtf8;
    g_Log.outputCharset = CharsetUtf8;
    g_Log.setLineSink(forwardLine);
    FatalSignalTrail::installOnDescriptor(kTrailFd);
    installPluginLogSink();

    plugins.loadAll();
    // A plug-in's exit() ends the host with its status, before any static
    // object the serving threads use is destroyed under them.
    mylib::port::endAtOnceOnExit();
    std::string modules;
    for (const std::string& path : plugins.loadedModules()) {
        modules.append(path).append("\n");
    }
    channel.send(HostChannel::Ready, 0, 0, modules);

    mylib::ThreadPool pool;
    try {
        pool.start(static_cast<unsigned long>(callers));
    } catch (const std::exception& e) {
        // The threads made before the failure serve; a failed start leaves
        // them Stopped, a start of none makes the pool Running.
        g_Log.Log(LLError, "",
                  mylib::format("Error:cannot start %d plug-in host threads: %s", callers,
                                std::string(e.what())));
        pool.start(0);
    }
    // Without any thread of its own the calls are served on this one.
    const bool onThisThread = pool.heldThreadCount() == 0;
    HostChannel::Frame frame;
    while (channel.receive(frame)) {
        if (frame.kind == HostChannel::Deinit) {
            break;
        }
        if (frame.kind == HostChannel::Call) {
            if (onThisThread) {
                serveCall(&plugins, &channel, frame);
            } else {
                pool.async(&serveCall, &plugins, &channel, frame);
            }
        }
    }
    // "deinit" once the calls still running have answered (after the
    // service's own "deinit" there are none; after its end they go nowhere).
    pool.stop();
    plugins.unloadAll();
    std::fflush(stdout);
    std::fflush(stderr);
    channel.send(HostChannel::Unloaded, 0, 0, std::string());
    return 0;
}
