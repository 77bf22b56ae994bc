/*
 * Registers the delegate class during static initialization, under the module name followed by
 * ".AppDelegate", and answers that closing the last window ends the application.
 */
#include "shell/app/AppDelegate.h"

#include "shell/platform/QirKit/NSClassRegistry.h"

namespace SHELL_MODULE {

namespace {
const qirkit::DelegateClassRegistration<AppDelegate> s_registration(SHELL_MODULE_NAME
                                                                    ".AppDelegate");
}  // namespace

AppDelegate::AppDelegate() : uiengine::EngineAppDelegate() {}

bool AppDelegate::applicationShouldTerminateAfterLastWindowClosed(qirkit::NSApplication*) {
    return true;
}

}  // namespace SHELL_MODULE
