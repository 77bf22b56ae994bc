// The application delegate base class of engine applications: when the application is about
// to terminate it stops every UI bundle, so that no QML runs while the windows and plug-ins
// are taken down.
#pragma once

#include "shell/platform/QirKit/NSApplication.h"

namespace uiengine {

class EngineAppDelegate : public qirkit::NSApplicationDelegate {
public:
    EngineAppDelegate();
    ~EngineAppDelegate() override;

    void applicationWillTerminate(qirkit::NSApplication* sender) override;
};

}  // namespace uiengine
