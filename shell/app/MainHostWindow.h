// The main window: hosts the UI engine's view and registers the UI plug-ins when it wakes up.
#pragma once

#include "shell/platform/QirKit/NSWindow.h"

namespace SHELL_MODULE {

class MainHostWindow : public qirkit::NSWindow {
public:
    MainHostWindow(qirkit::NSRect contentRect, qirkit::NSWindowStyleMask style,
                   qirkit::NSBackingStoreType backing, bool defer);

    void awakeFromNib() override;
};

}  // namespace SHELL_MODULE
