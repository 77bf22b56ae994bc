/*
 * Stops the UI bundle of every live engine controller before the base delegate handles the
 * termination notice.
 */
#include "shell/engine/UIEngine/EngineAppDelegate.h"

#include "shell/engine/UIEngine/EngineViewController.h"

namespace uiengine {

EngineAppDelegate::EngineAppDelegate() = default;
EngineAppDelegate::~EngineAppDelegate() = default;

void EngineAppDelegate::applicationWillTerminate(qirkit::NSApplication* sender) {
    EngineViewController::stopAll();
    qirkit::NSApplicationDelegate::applicationWillTerminate(sender);
}

}  // namespace uiengine
