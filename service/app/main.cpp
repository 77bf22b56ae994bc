// The QIR service: loads the plug-ins below plugins/, answers one HTTP/JSON
// request per connection through them, and runs an operator console.
#include "service/app/CTaskManager.h"
#include "service/app/ConfigurationCheck.h"
#include "service/console/CmdPartner.h"
#include "service/plugins/FatalSignalTrail.h"
#include "service/engine/IOEngine.h"
#include "service/plugins/PluginHostServer.h"
#include "service/plugins/SDKManager.h"
#include "service/app/ExitTrap.h"
#include "service/app/StandardStreams.h"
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

#include <chrono>
#include <exception>
#include <iostream>

bool init(int argc, char** argv) {
    mylib::mkdir(mylib::pathBesideExecutable("tmp"), true);
    g_Log.getLogFile().setLogName("QIR");
    g_Log.SetLevel(LLAll);
    g_Log.Start();
    g_Log.inputCharset = CharsetUtf8;
    g_Log.outputCharset = CharsetUtf8;
    g_CmdLine.init(argc, argv);
    return true;
}

namespace {

void printUsage() {
    std::cout << "Usage: QIR [-v | -t | -h]\n"
                 "Answers HTTP/JSON requests through the plug-in libraries below "
              << SDKManager::pluginDirectory()
              << ".\n"
                 "  -v, -version  print the version and end\n"
                 "  -t            check the configuration and the plug-ins, then end\n"
                 "                (exit status 0: ok, 1: problems); the port is not bound\n"
                 "  -h, --help    print this help and end\n"
                 "Configuration: "
              << IOEngine::configPath() << " (read once at start). Other arguments are ignored.\n";
    std::cout.flush();
}

// The switches answered before anything is prepared (no directory created, no
// log opened, no port bound): -h/--help and -t. The exit status, or -1 to go
// on; -v keeps its own place in main, and wins when given with them.
int onEarlyArgv(int argc, char** argv) {
    mylib::CCmdLine args;
    args.init(argc, argv);
    if (args.cmdHas("-version", "-v")) {
        return -1;
    }
    if (args.cmdHas("-h", "--help")) {
        printUsage();
        return 0;
    }
    if (args.cmdHas("-t", "")) {
        return ConfigurationCheck(g_config, g_sdkKManager).run(std::cout) ? 0 : 1;
    }
    return -1;
}

}  // namespace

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

// The console's turn and a little more (see CmdPartner::runer).
const std::chrono::milliseconds kConsoleTurn(4000);
const std::chrono::milliseconds kConsoleFlush(1000);

// The end after a stop that gave up on plug-in calls: their threads still run
// inside the plug-ins, so neither the exit handlers nor the static
// destructors may run (they would unload the plug-ins and join those
// threads). The log is written out, then the process ends with status 0.
[[noreturn]] void endBesideAbandonedCalls() {
    if (!g_cmdPartner.stopWithin(kConsoleTurn)) {
        g_Log.Log(LLError, "", "The console thread is held in a plug-in call and is left behind");
    }
    logProgramEnd();
    g_Log.Stop();
    StandardStreams::finish(kConsoleFlush);
    mylib::port::endProcessNow(0);
}

}  // namespace

int main(int argc, char** argv) {
    // Before any thread exists (the logger's starts in init): only the stop
    // thread takes these signals. The plug-in host keeps them blocked too: a
    // terminal's Ctrl-C or a stop sent to the whole group is the service's
    // business, and the host ends when the service says so or is gone.
    StopSignal::blockServiceSignals();
    // Started by the service as its plug-in host: nothing of the service runs.
    if (PluginHostServer::isInvocation(argc, argv)) {
        return PluginHostServer::run(g_sdkKManager, argc, argv);
    }
    const int early = onEarlyArgv(argc, argv);
    if (early >= 0) {
        return early;
    }
    init(argc, argv);
    if (onArgv()) {
        return 0;
    }
    StandardStreams::start();
    LogLLInfoF("Version:%s", g_version);
    g_Log.Log(LLInfo, "", "================== Program starting =====================");

    ignoreSignal(SIGINT);
    ignoreSignal(SIGPIPE);
    ignoreSignal(SIGHUP);
    mylib::myLogFile& logFile = g_Log.getLogFile();
    FatalSignalTrail::install(logFile.getDirPath() + logFile.getFileName());
    FatalSignalTrail::echoTo(StandardStreams::realOutput());
    FatalSignalTrail::countInFlight(&g_IOEngine.heldConnections());
    static StopSignal s_stopSignal;
    s_stopSignal.start(&onTermSignal);
    ExitTrap::arm();

    try {
        g_cmdPartner.start();
    } catch (const std::exception& e) {
        // No console thread: a failed start like any other.
        g_Log.Log(LLError, "", std::string("Error:cannot start the console thread: ") + e.what());
        s_stopSignal.stop();
        logProgramEnd();
        ExitTrap::disarm();
        return 1;
    }

    static mylib::Launcher s_launcher(&g_IOEngine);
    g_launcher = &s_launcher;
    const bool started = s_launcher.onServiceStart();
    // Again, so that the trap comes before what the plug-ins registered.
    ExitTrap::arm();
    if (startFinished(started)) {
        s_launcher.onServiceStop();
    }
    s_launcher.join();
    // A client's stop request runs on a thread of its own; let it finish
    // uninitialising the service before the program ends. The same holds for
    // a stop that SIGTERM started.
    g_IOEngine.waitStopRequest();
    s_stopSignal.stop();
    if (g_IOEngine.callsAbandoned()) {
        endBesideAbandonedCalls();
    }

    g_cmdPartner.stop();

    logProgramEnd();
    // The last lines reach the console before the process ends.
    g_Log.Stop();
    StandardStreams::finish(kConsoleFlush);
    ExitTrap::disarm();
    // A start that failed (port taken or unusable, no threads) is a failure
    // for whoever started the process.
    return started ? 0 : 1;
}
