#include "service/plugins/PluginHostServer.h"

#include "service/session/CallRegistry.h"
#include "service/session/ErrorCodes.h"
#include "service/plugins/FatalSignalTrail.h"
#include "service/plugins/HostChannel.h"
#include "service/plugins/PluginLogSink.h"
#include "service/plugins/SDKManager.h"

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
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// The channel to the service for everything but calls, for the log sink; set
// before any thread logs.
HostChannel* s_channel = nullptr;

// Every finished log line of this process goes to the service, which writes it.
void forwardLine(std::string& line, int lineLevel) {
    s_channel->send(HostChannel::Log, 0, lineLevel, line);
}

// The path of the first loaded plug-in, which the service takes every call to
// be in until told otherwise; set before the first call.
std::string s_firstModule;
// The slot this thread serves, the call it serves, and the plug-in the service
// last learnt it is in.
thread_local HostChannel* t_slot = nullptr;
thread_local uint64_t t_callId = 0;
thread_local const char* t_toldPlugin = nullptr;

// Each plug-in a call enters after the first, for the service's list of
// running calls and its lines about them (on the serving thread, before its
// answer on the same slot).
void tellPlugin(const char* library) {
    if (t_callId == 0 || library == t_toldPlugin ||
        (t_toldPlugin == nullptr && s_firstModule == library)) {
        return;
    }
    t_toldPlugin = library;
    t_slot->send(HostChannel::Entered, t_callId, 0, library, std::strlen(library));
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
    CallContext(const CallContext&) = delete;
    CallContext& operator=(const CallContext&) = delete;
};

// The calls taken by a serving thread and not answered yet, and whether the
// main thread has stopped the serving (the service said "deinit" or is gone):
// a call taken after that is not started. A serving thread counts its call
// before it looks at the flag, the main thread sets the flag before it counts
// the calls, so at least one of them sees the other.
std::atomic<int> s_callsRunning{0};
std::atomic<bool> s_ending{false};

// Serves one call frame and sends its answer on the slot it came on.
void serveCall(SDKManager& plugins, HostChannel& slot, CallContext& context,
               const HostChannel::Frame& frame, uint64_t& toldFrames) {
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
                code = plugins.metaCall(request, frame.code != 0 ? &result : nullptr);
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
    // The lines logged so far reach the service's log before the answer's
    // client can see it, as they do with the plug-ins in the service.
    const uint64_t sent = s_channel->framesSent();
    if (sent != toldFrames) {
        toldFrames = sent;
        slot.send(HostChannel::Logged, sent, 0, std::string());
    }
    slot.send(HostChannel::Answer, frame.id, code, answer);
}

// A serving thread's life: the calls of one slot, one at a time, until the
// slot's channel ends or the main thread stops the serving.
void serveSlot(SDKManager* plugins, HostChannel* slot) {
    t_slot = slot;
    CallContext context;
    uint64_t toldFrames = 0;
    HostChannel::Frame frame;
    while (slot->receive(frame)) {
        if (frame.kind != HostChannel::Call) {
            continue;
        }
        s_callsRunning.fetch_add(1);
        if (s_ending.load()) {
            s_callsRunning.fetch_sub(1);
            break;
        }
        serveCall(*plugins, *slot, context, frame, toldFrames);
        s_callsRunning.fetch_sub(1);
    }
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
    // The most slots the service opens: one per thread of its that may call.
    const size_t callers = static_cast<size_t>(std::max(1, std::atoi(argv[2])));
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

    // The service opens a slot when a caller finds none free, and sends its
    // pipes here; each gets a serving thread of its own.
    std::vector<std::unique_ptr<HostChannel>> slots;
    std::vector<int> slotFds;
    std::vector<std::thread> serving;
    HostChannel::Frame frame;
    std::vector<int> fds;
    bool toldToEnd = false;
    while (channel.receiveWithDescriptors(frame, fds)) {
        if (frame.kind == HostChannel::Deinit) {
            toldToEnd = true;
            break;
        }
        if (frame.kind == HostChannel::Slots) {
            // A caller is about to wait on this slot: without a thread for it
            // the host cannot go on.
            std::string refused;
            if (fds.size() != 2 || slots.size() >= callers) {
                refused = mylib::format("a slot of %d descriptor(s) beside %d of %d",
                                        static_cast<int>(fds.size()),
                                        static_cast<int>(slots.size()), static_cast<int>(callers));
            } else {
                slotFds.insert(slotFds.end(), fds.begin(), fds.end());
                slots.emplace_back(new HostChannel(fds[0], fds[1]));
                try {
                    serving.emplace_back(&serveSlot, &plugins, slots.back().get());
                } catch (const std::exception& e) {
                    refused = e.what();
                }
            }
            if (!refused.empty()) {
                g_Log.Log(LLError, "",
                          mylib::format("Error:cannot start a plug-in host thread: %s", refused));
                mylib::port::endProcessNow(1);
            }
        } else {
            for (int fd : fds) {
                mylib::port::closeDescriptor(fd);
            }
        }
        fds.clear();
    }
    s_ending.store(true);
    // The service is gone (killed, crashed) while calls run: they can answer
    // nobody, and "deinit" must not run beside them, so the host ends at once
    // rather than wait for calls that may never return.
    if (!toldToEnd && s_callsRunning.load() > 0) {
        // The threads whose slots have ended are not waited for either.
        for (std::thread& t : serving) {
            t.detach();
        }
        mylib::port::endProcessNow(0);
    }
    // "deinit" once the calls still running have answered (after the
    // service's own "deinit" there are none; after its end, none either).
    // Each serving thread ends at its slot's end: the service closes the
    // slots before it says "deinit", and when it ends.
    for (std::thread& t : serving) {
        t.join();
    }
    plugins.unloadAll();
    std::fflush(stdout);
    std::fflush(stderr);
    channel.send(HostChannel::Unloaded, 0, 0, std::string());
    for (int fd : slotFds) {
        mylib::port::closeDescriptor(fd);
    }
    return 0;
}
