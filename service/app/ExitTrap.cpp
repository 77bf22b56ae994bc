#include "service/app/ExitTrap.h"

#include "service/app/StandardStreams.h"
#include "service/session/CallRegistry.h"

#include "mylib/myLogManager.h"
#include "mylib/myfunction.h"
#include "mylib/port.h"

#include <time.h>

#include <atomic>
#include <string>

namespace {

std::atomic<bool> s_disarmed{false};
std::atomic<bool> s_ending{false};

// How long the trap waits for the log writer, and for the console.
const long kLogWaitMs = 500;
const std::chrono::milliseconds kConsoleWait(300);

std::string endLine(int status, bool quick) {
    std::string line = "A plug-in ended the process (";
    line += quick ? "quick_exit" : "exit";
    if (status >= 0) {
        line += "(" + std::to_string(status) + ")";
    }
    line += ")";
    // The call is still on this thread's stack: exit() does not return to it.
    const CallRegistry::Scope* call = CallRegistry::current();
    if (call != nullptr) {
        const char* plugin = call->plugin();
        line.append(" during metaCall of plug-in(").append(plugin != nullptr ? plugin : "");
        line.append("), funcname(").append(call->funcname());
        line.append("), taskid(").append(call->taskid()).append(")");
    }
    return line;
}

void onExit(int status, bool quick) {
    if (s_disarmed.load()) {
        return;
    }
    if (s_ending.exchange(true)) {
        // Another thread is ending the process already; this one waits for it
        // rather than running the remaining exit handlers beside the service.
        for (;;) {
            struct timespec pause = {1, 0};
            nanosleep(&pause, nullptr);
        }
    }
    // Built by hand: this thread's thread-local objects may be destroyed
    // already (exit runs their destructors first).
    myLogItem item;
    item.level = LLCritical;
    item.message = endLine(status, quick);
    item.threadId = mylib::getCurrentThreadIDString();
    g_Log.pushLogTask(g_Log.LogItem2String(item));
    const uint64_t mark = g_Log.linesQueued();
    struct timespec step = {0, 5 * 1000 * 1000};
    for (long waited = 0; g_Log.linesWritten() < mark && waited < kLogWaitMs; waited += 5) {
        nanosleep(&step, nullptr);
    }
    StandardStreams::finish(kConsoleWait);
    mylib::port::endProcessNow(1);
}

}  // namespace

void ExitTrap::arm() {
    if (!mylib::port::onProcessExit(onExit)) {
        g_Log.Log(LLError, "", "Error:cannot watch for plug-ins that end the process");
    }
}

void ExitTrap::disarm() {
    s_disarmed.store(true);
}
