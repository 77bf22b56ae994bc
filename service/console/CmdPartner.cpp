/*
 * Reads console lines on one thread and gives each accepted line to two receivers in turn: first
 * onCommand, which acts on it here, then the plug-ins as a "command" message. The loop alternates
 * a pause with a bounded wait for input and tests the stop flag between them. Both stop functions
 * set that flag and wake the wait from another thread.
 */
#include "service/console/CmdPartner.h"

#include "service/console/command.h"
#include "service/session/CallRegistry.h"
#include "service/session/ErrorCodes.h"
#include "service/engine/IOEngine.h"
#include "service/plugins/CommandLine.h"
#include "service/plugins/HostedPlugins.h"

#include "mylib/myLogManager.h"
#include "mylib/myStdCoutScopeGuard.h"
#include "mylib/myfunction.h"

#include <qir/plugin.h>

#include <sys/select.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>

void CmdPartner::start() {
    m_thread = boost::thread(&CmdPartner::runer, this);
}

void CmdPartner::stop() {
    // The flag is set before the wake, so that the loop finds it set when its wait returns.
    m_stopFlag = true;
    m_wait.wake();
    if (m_thread.joinable()) {
        m_thread.join();
    }
}

bool CmdPartner::stopWithin(std::chrono::milliseconds limit) {
    m_stopFlag = true;
    m_wait.wake();
    // On false the thread is still running and still uses this object, so the object must not be
    // destroyed then.
    return !m_thread.joinable() ||
           m_thread.try_join_for(boost::chrono::milliseconds(limit.count()));
}

bool CmdPartner::inputReadable(int timeoutMs) {
    if (m_wait.valid()) {
        return m_wait.waitReadable(STDIN_FILENO, timeoutMs);
    }
    // Fallback without a usable wait object: stop cannot wake select, so it is noticed only after
    // the timeout. 2000 ms becomes 2 s and 0 µs.
    fd_set readSet;
    FD_ZERO(&readSet);
    FD_SET(STDIN_FILENO, &readSet);
    struct timeval timeout = {timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    return select(STDIN_FILENO + 1, &readSet, nullptr, nullptr, &timeout) > 0;
}

void CmdPartner::runer() {
    g_Log.Log(LLInfo, "", "cmd thread start...");
    // Unbuffered, so no typed line can wait in the stream's buffer while select
    // on the descriptor reports nothing to read.
    std::setvbuf(stdin, nullptr, _IONBF, 0);
    while (!m_stopFlag) {
        try {
            // The pause between lines; a stop ends it, and the wait for input, at once.
            m_wait.wait(1000);
            if (m_stopFlag) {
                break;
            }
            if (!inputReadable(2000)) {
                continue;
            }
            std::string line;
            if (!std::getline(std::cin, line)) {
                continue;  // end of input or a read error: nothing was read
            }
            if (line.empty() || !IsCmdInArea(line)) {
                continue;
            }
            onCommand(line, m_targets);

            value message;
            message["funcname"] = "command";
            message["params"]["command"] = line;
            // Registers the plug-in call for as long as it runs, so that the exit trap can name it
            // if a plug-in ends the process.
            const CallRegistry::Scope call(m_targets.engine.calls(), "command", "", "console");
            const int code = m_targets.plugins.metaCall(message, nullptr);
            // After "stop" or "exit" the service has already been told to stop, so an ended host
            // is expected and not reported.
            if (code == qir_code::kHostEnded && line != "stop" && line != "exit") {
                const mylib::StdoutLock output;
                std::cout << "No plug-in host is running: the line did not reach the plug-ins"
                          << std::endl;
            }
        } catch (...) {
            g_Log.Log(LLError, "", "cmd thread exception...");
        }
    }
    g_Log.Log(LLInfo, "", "cmd thread exit...");
}
