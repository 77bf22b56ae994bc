// The service's long-lived objects, constructed in this order before main
// runs and destroyed in reverse order after it returns.
#include "CTaskManager.h"
#include "IOEngine.h"
#include "SDKManager.h"

#include "mylib/CmdLine.h"
#include "mylib/Config.h"
#include "mylib/myLauncher.h"
#include "mylib/myStdCoutScopeGuard.h"

extern const char* const g_version = "1.0.0.17";

CTaskManager g_taskManager;
SDKManager g_sdkKManager;
IOEngine g_IOEngine;
mylib::Config g_config;
mylib::global_mutex_static_t g_exe_exit_mutex = {0};
mylib::IServiceNotify* g_launcher = nullptr;
mylib::CCmdLine g_CmdLine;
