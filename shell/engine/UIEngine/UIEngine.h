// The UI engine: application delegate base class, view controller and plug-in registry.
#pragma once

#include "shell/engine/UIEngine/EngineAppDelegate.h"
#include "shell/engine/UIEngine/EngineViewController.h"
#include "shell/engine/UIEngine/PluginRegistrar.h"
