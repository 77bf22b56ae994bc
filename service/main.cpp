// The QIR service: loads the plug-ins below plugins/, answers one HTTP/JSON
// request per connection through them, and runs an operator console.
#include "CTaskManager.h"
#include "CmdPartner.h"
#include "IOEngine.h"
#include "SDKManager.h"

#include "mylib/CmdLine.h"
#include "mylib/Config.h"
#include "mylib/myLauncher.h"
#include "mylib/myLogManager.h"
#include "mylib/myStdCoutScopeGuard.h"
#include "mylib/myfunction.h"

#include <signal.h>

#include <cstring>
#include <iostream>

extern const char* const g_version;
extern mylib::Config g_config;
extern mylib::global_mutex_static_t g_exe_exit_mutex;
extern mylib::IServiceNotify* g_launcher;
extern mylib::CCmdLine g_CmdLine;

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
    struct sigaction action;
    std::memset(&action, 0, sizeof(action));
    action.sa_handler = SIG_IGN;
    action.sa_flags = 0;
    sigemptyset(&action.sa_mask);
    sigaction(signo, &action, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    init(argc, argv);
    if (onArgv()) {
        return 0;
    }
    LogLLInfoF("Version:%s", g_version);
    g_Log.Log(LLInfo, "", "================== Program starting =====================");

    ignoreSignal(SIGINT);
    ignoreSignal(SIGPIPE);
    ignoreSignal(SIGHUP);

    g_cmdPartner.start();

    static mylib::Launcher s_launcher(&g_IOEngine);
    g_launcher = &s_launcher;
    s_launcher.onServiceStart();
    s_launcher.join();
    // A client's stop request runs on a thread of its own; let it finish
    // uninitialising the service before the program ends.
    g_IOEngine.waitStopRequest();

    g_cmdPartner.stop();

    mylib::global_mutex_static_lock(&g_exe_exit_mutex);
    g_Log.Log(LLInfo, "", "====================== Program ending ==========================");
    mylib::global_mutex_static_unlock(&g_exe_exit_mutex);
    return 0;
}
