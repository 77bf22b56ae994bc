// The application's delegate: ends the application when its last window closes.
#pragma once

#include "shell/engine/UIEngine/EngineAppDelegate.h"

namespace SHELL_MODULE {

class AppDelegate : public uiengine::EngineAppDelegate {
public:
    AppDelegate();

    bool applicationShouldTerminateAfterLastWindowClosed(qirkit::NSApplication* sender) override;
};

}  // namespace SHELL_MODULE
