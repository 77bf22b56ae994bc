#include "service/app/globals.h"

#include "service/app/StandardStreams.h"

#include <qir/version.h>

#include <chrono>

// Built in this order, each from those defined before it (torn down in reverse).

const char* const g_version = QIR_SDK_VERSION_STRING;

CTaskManager g_taskManager;
SDKManager g_sdkKManager;
HostedPlugins g_plugins(g_sdkKManager);
mylib::Config g_config;
mylib::global_mutex_static_t g_exe_exit_mutex = {0};
mylib::IServiceNotify* g_launcher = nullptr;
mylib::CCmdLine g_CmdLine;

namespace {

// Stops the service through the launcher main has set by then: a stop can only
// be asked for once the engine runs or the console reads.
void stopService() {
    g_launcher->onServiceStop();
}

// How long a console command waits for its text to reach the terminal before
// it starts a program there: enough for a terminal that reads, and a bound
// for one that does not.
const std::chrono::milliseconds kSettleOutput(1000);

}  // namespace

IOEngine g_IOEngine(g_plugins, g_config, stopService);
CmdPartner g_cmdPartner(ConsoleTargets{g_version, g_plugins, g_IOEngine, stopService,
                                       [] { StandardStreams::flushOutput(kSettleOutput); }});
