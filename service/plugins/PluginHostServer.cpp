#include "service/plugins/PluginHostServer.h"

#include "service/session/CallRegistry.h"
#include "service/session/ErrorCodes.h"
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
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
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
void forwardLine(std::string& line, int lineLevel) {
    s_channel->send(HostChannel::Log, 0, lineLevel, line);
}

// The path of the first loaded plug-in, which the service takes every call to
// be in until told otherwise; set before the first call.
std::string s_firstModule;
// The call this thread serves, and the plug-in the service last learnt it is in.
thread_local uint64_t t_callId = 0;
thread_local const char* t_toldPlugin = nullptr;

// Each plug-in a call enters after the first, for the service's list of
// running calls and its lines about them (on the serving thread).
void tellPlugin(const char* library) {
    if (t_callId == 0 || library == t_toldPlugin ||
        (t_toldPlugin == nullptr && s_firstModule == library)) {
        return;
    }
    t_toldPlugin = library;
    s_channel->send(HostChannel::Entered, t_callId, 0, library, std::strlen(library));
}

// A plug-in's exit() ends the host at once with its status, before any static
// object the serving threads use is destroyed under them; quick_exit runs no
// such destructors and ends as usual.
void endAtOnce(int status, bool quick) {
    if (!quick) {
        mylib::port::endProcessNow(status < 0 ? 0 : status);
    }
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
// The calls handed to a thread and not answered yet.
std::atomic<int> s_callsRunning{0};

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
            t_callId = frame.id;
            t_toldPlugin = nullptr;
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
            t_callId = 0;
        }
    }
    soap_destroy(ctx);
    soap_end(ctx);
    if (answer.size() > HostChannel::kMaxPayload) {
        code = qir_code::kException;
        answer = "the plug-in's result is larger than the plug-in host can pass on";
    }
    channel->send(HostChannel::Answer, frame.id, code, answer);
    s_callsRunning.fetch_sub(1);
}

}  // namespace

bool PluginHostServer::isInvocation(int argc, char** argv) {
    // Only with the channel in place: the same arguments typed by a user
    // start the service, which ignores them.
    struct stat channel;
    return argc == 3 && std::strcmp(argv[1], kArgument) == 0 &&
           ::fstat(kChannelFd, &channel) == 0 && S_ISSOCK(channel.st_mode);
}

int PluginHostServer::run(SDKManager& plugins, int argc, char** argv) {
    (void)argc;
    const int callers = std::max(1, std::atoi(argv[2]));
    // SIGTERM, SIGINT, SIGHUP and SIGPIPE stay blocked as main left them: a
    // terminal's Ctrl-C or a stop sent to the whole group must not end the
    // plug-ins before their "deinit"; the host ends when the service says so
    // or is gone.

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
    mylib::port::onProcessExit(&endAtOnce);
    std::string modules;
    for (const std::string& path : plugins.loadedModules()) {
        modules.append(path).append("\n");
    }
    if (!plugins.loadedModules().empty()) {
        s_firstModule = plugins.loadedModules().front();
    }
    CallRegistry::observePlugins(&tellPlugin);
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
    bool toldToEnd = false;
    while (channel.receive(frame)) {
        if (frame.kind == HostChannel::Deinit) {
            toldToEnd = true;
            break;
        }
        if (frame.kind == HostChannel::Call) {
            s_callsRunning.fetch_add(1);
            if (onThisThread) {
                serveCall(&plugins, &channel, frame);
            } else {
                pool.async(&serveCall, &plugins, &channel, frame);
            }
        }
    }
    // The service is gone (killed, crashed) while calls run: they can answer
    // nobody, and "deinit" must not run beside them, so the host ends at once
    // rather than wait for calls that may never return.
    if (!toldToEnd && s_callsRunning.load() > 0) {
        mylib::port::endProcessNow(0);
    }
    // "deinit" once the calls still running have answered (after the
    // service's own "deinit" there are none; after its end, none either).
    pool.stop();
    plugins.unloadAll();
    std::fflush(stdout);
    std::fflush(stderr);
    channel.send(HostChannel::Unloaded, 0, 0, std::string());
    return 0;
}
