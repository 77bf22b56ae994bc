#include "service/app/globals.h"

#include <qir/version.h>

const char* const g_version = QIR_SDK_VERSION_STRING;

CTaskManager g_taskManager;
SDKManager g_sdkKManager;
IOEngine g_IOEngine;
mylib::Config g_config;
mylib::global_mutex_static_t g_exe_exit_mutex = {0};
mylib::IServiceNotify* g_launcher = nullptr;
mylib::CCmdLine g_CmdLine;
