#include "shell/app/MainHostWindow.h"

#include "shell/app/RegisterGeneratedPlugins.h"

#include "shell/platform/QirKit/NSClassRegistry.h"
#include "shell/engine/UIEngine/EngineViewController.h"

#include <memory>

namespace SHELL_MODULE {

namespace {
const qirkit::WindowClassRegistration<MainHostWindow> s_registration(SHELL_MODULE_NAME
                                                                     ".MainHostWindow");
}  // namespace

MainHostWindow::MainHostWindow(qirkit::NSRect contentRect, qirkit::NSWindowStyleMask style,
                               qirkit::NSBackingStoreType backing, bool defer)
    : qirkit::NSWindow(contentRect, style, backing, defer) {}

void MainHostWindow::awakeFromNib() {
    auto engineViewController = std::make_shared<uiengine::EngineViewController>();
    const qirkit::NSRect windowFrame = frame();
    // Taking the controller on resizes the window to the controller's view; the frame read
    // above is put back right after.
    setContentViewController(engineViewController);
    setFrame(windowFrame, true);
#ifdef SHELL_FIXED_CONTENT_SIZE
    setContentSize(qirkit::NSMakeSize(1200.0, 800.0));
#endif
    RegisterGeneratedPlugins(engineViewController.get());
    qirkit::NSWindow::awakeFromNib();
}

}  // namespace SHELL_MODULE
