// The UI engine: application delegate base class, view controller and plug-in registry.
#pragma once

#include "UIEngine/EngineAppDelegate.h"
#include "UIEngine/EngineViewController.h"
#include "UIEngine/PluginRegistrar.h"
