// Registers the UI plug-ins the application carries with the engine's plug-in registry.
#pragma once

#include "shell/engine/UIEngine/PluginRegistrar.h"

namespace SHELL_MODULE {

void RegisterGeneratedPlugins(uiengine::PluginRegistry* registry);

}  // namespace SHELL_MODULE
