// The service's long-lived objects, declared for main only. globals.cpp
// defines them and hands each what it uses; nothing outside app/ sees them.
// They are constructed before main runs and destroyed in reverse order after
// it returns.
#pragma once

#include "service/app/CTaskManager.h"
#include "service/console/CmdPartner.h"
#include "service/engine/IOEngine.h"
#include "service/plugins/HostedPlugins.h"
#include "service/plugins/SDKManager.h"

#include "mylib/CmdLine.h"
#include "mylib/Config.h"
#include "mylib/myLauncher.h"
#include "mylib/myStdCoutScopeGuard.h"

// The service's version text, the project's version.
extern const char* const g_version;

extern CTaskManager g_taskManager;
extern SDKManager g_sdkKManager;
// The plug-ins wherever [Base] plugin_host puts them; what the engine and
// the console call.
extern HostedPlugins g_plugins;
extern IOEngine g_IOEngine;
// The service's INI configuration (QIRConfig.ini beside the executable).
extern mylib::Config g_config;
extern mylib::global_mutex_static_t g_exe_exit_mutex;
// The launcher that runs the service; set by main before the service starts.
extern mylib::IServiceNotify* g_launcher;
extern mylib::CCmdLine g_CmdLine;
// The operator console.
extern CmdPartner g_cmdPartner;
