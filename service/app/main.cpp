// The QIR service: loads the plug-ins below plugins/, answers one HTTP/JSON
// request per connection through them, and runs an operator console.
#include "service/app/CTaskManager.h"
#include "service/console/CmdPartner.h"
#include "service/plugins/FatalSignalTrail.h"
#include "service/engine/IOEngine.h"
#include "service/plugins/PluginHostServer.h"
#include "service/plugins/SDKManager.h"
#include "service/app/StopSignal.h"
#include "service/app/globals.h"

#include "mylib/CmdLine.h"
#include "mylib/Config.h"
#include "mylib/Mutex.h"
#include "mylib/MutexLock.h"
#include "mylib/myLauncher.h"
#include "mylib/myLogManager.h"
#include "mylib/myStdCoutScopeGuard.h"
#include "mylib/myfunction.h"
#include "mylib/port.h"

#include <signal.h>

#include <exception>
#include <iostream>

bool init(int argc, char** argv) {
    mylib::mkdir(mylib::getWorkingDir(false) + "/tmp", true);
    g_Log.getLogFile().setLogName("QIR");
    g_Log.SetLevel(LLAll);
    g_Log.Start();
    g_Log.inputCharset = CharsetUtf8;
    g_Log.outputCharset = CharsetUtf8;
    g_CmdLine.init(argc, argv);
    return true;
}

bool onArgv() {
    if (g_CmdLine.cmdHas("-version", "-v")) {
        std::cout << g_version << std::endl;
        return true;
    }
    return false;
}

void onReqExit() {
    g_launcher->onServiceStop();
}

namespace {

void ignoreSignal(int signo) {
    mylib::port::setSignalHandler(signo, SIG_IGN, mylib::port::kSignalPlain);
}

// The last line of every run, under the exit lock.
void logProgramEnd() {
    mylib::global_mutex_static_lock(&g_exe_exit_mutex);
    g_Log.Log(LLInfo, "", "====================== Program ending ==========================");
    mylib::global_mutex_static_unlock(&g_exe_exit_mutex);
}

// Where the service is in its life, as far as a SIGTERM cares.
enum class Phase { Starting, Serving, Ended };

mylib::Mutex s_phaseLock;
Phase s_phase GUARDED_BY(s_phaseLock) = Phase::Starting;
bool s_termPending GUARDED_BY(s_phaseLock) = false;

// SIGTERM, on the stop-signal thread: the console's stop once the service
// serves; during the start it is remembered and carried out by main once the
// start is over; after a failed start there is nothing left to stop.
void onTermSignal() {
    {
        mylib::MutexLock lock(s_phaseLock);
        if (s_phase != Phase::Serving) {
            s_termPending = s_phase == Phase::Starting;
            return;
        }
        s_phase = Phase::Ended;
    }
    g_launcher->onServiceStop();
}

// Called by main when onServiceStart has returned; true when a SIGTERM that
// arrived during the start now asks for the stop.
bool startFinished(bool started) {
    mylib::MutexLock lock(s_phaseLock);
    s_phase = started && !s_termPending ? Phase::Serving : Phase::Ended;
    return started && s_termPending;
}

}  // namespace

int main(int argc, char** argv) {
    // Started by the service as its plug-in host: nothing of the service runs.
    if (PluginHostServer::isInvocation(argc, argv)) {
        return PluginHostServer::run(g_sdkKManager, argc, argv);
    }
    init(argc, argv);
    if (onArgv()) {
        return 0;
    }
    LogLLInfoF("Version:%s", g_version);
    g_Log.Log(LLInfo, "", "================== Program starting =====================");

    ignoreSignal(SIGINT);
    ignoreSignal(SIGPIPE);
    ignoreSignal(SIGHUP);
    mylib::myLogFile& logFile = g_Log.getLogFile();
    FatalSignalTrail::install(logFile.getDirPath() + logFile.getFileName());
    static StopSignal s_stopSignal;
    s_stopSignal.start(&onTermSignal);

    try {
        g_cmdPartner.start();
    } catch (const std::exception& e) {
        // No console thread: a failed start like any other.
        g_Log.Log(LLError, "", std::string("Error:cannot start the console thread: ") + e.what());
        s_stopSignal.stop();
        logProgramEnd();
        return 1;
    }

    static mylib::Launcher s_launcher(&g_IOEngine);
    g_launcher = &s_launcher;
    const bool started = s_launcher.onServiceStart();
    if (startFinished(started)) {
        s_launcher.onServiceStop();
    }
    s_launcher.join();
    // A client's stop request runs on a thread of its own; let it finish
    // uninitialising the service before the program ends. The same holds for
    // a stop that SIGTERM started.
    g_IOEngine.waitStopRequest();
    s_stopSignal.stop();

    g_cmdPartner.stop();

    logProgramEnd();
    // A start that failed (port taken or unusable, no threads) is a failure
    // for whoever started the process.
    return started ? 0 : 1;
}
