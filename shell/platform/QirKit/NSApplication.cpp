/*
 * Starts an application from its bundle and runs it to its end. NSApplicationMain calls runBundle,
 * which sets up Qt, reads the interface file, makes the delegate and the window through the class
 * registry and enters NSApplication::run(). A closing window reports to windowDidClose(), which
 * may ask the delegate whether to terminate. The application object holds its delegate without
 * owning it, so runBundle clears that pointer before the delegate is destroyed.
 */
#include "shell/platform/QirKit/NSApplication.h"

#include "shell/platform/QirKit/InterfaceFile.h"
#include "shell/platform/QirKit/Logging.h"
#include "shell/platform/QirKit/NSBundle.h"
#include "shell/platform/QirKit/NSClassRegistry.h"
#include "shell/platform/QirKit/NSWindow.h"

#include <QApplication>

#include <algorithm>
#include <cstdlib>

namespace qirkit {

namespace {

// Set by the constructor and cleared by the destructor; not an owning pointer.
NSApplication* s_current = nullptr;

// Needs only the keys that are present: a missing or empty one leaves Qt's own default in place.
void applyBundleInfo(const NSBundle& bundle) {
    const auto text = [&](const char* key) {
        return bundle.objectForInfoDictionaryKey(QLatin1String(key)).toString();
    };
    if (const QString name = text("Name"); !name.isEmpty()) {
        QCoreApplication::setApplicationName(name);
    }
    if (const QString name = text("DisplayName"); !name.isEmpty()) {
        QGuiApplication::setApplicationDisplayName(name);
    }
    if (const QString version = text("Version"); !version.isEmpty()) {
        QCoreApplication::setApplicationVersion(version);
    }
    if (const QString organization = text("Organization"); !organization.isEmpty()) {
        QCoreApplication::setOrganizationName(organization);
    }
    if (const QString domain = text("OrganizationDomain"); !domain.isEmpty()) {
        QCoreApplication::setOrganizationDomain(domain);
    }
}

// Returns a status instead of exiting, so that its local objects are destroyed in order before the
// caller ends the process.
int runBundle(int argc, char* argv[]) {
    // QApplication keeps a reference to the count, which must therefore outlive it.
    int qtArgc = argc;
    QApplication qtApplication(qtArgc, argv);
    const NSBundle& bundle = NSBundle::mainBundle();
    applyBundleInfo(bundle);

    QString interfaceName =
        bundle.objectForInfoDictionaryKey(QStringLiteral("MainInterface")).toString();
    if (interfaceName.isEmpty()) {
        interfaceName = QStringLiteral("MainMenu");
    }
    // Without a MainInterface key this gives <bundle>/Resources/MainMenu.interface.
    const QString interfacePath =
        bundle.resourcePath() + QLatin1Char('/') + interfaceName + QStringLiteral(".interface");
    InterfaceDescription description;
    QString error;
    if (!loadInterfaceFile(interfacePath, description, error)) {
        qCCritical(lcApplication).noquote() << "cannot load the main interface:" << error;
        return EXIT_FAILURE;
    }

    // Made before the delegate and the window so that NSApplication::shared() already works in
    // their constructors.
    NSApplication application;
    std::unique_ptr<NSApplicationDelegate> delegate =
        NSClassRegistry::shared().makeDelegate(description.delegateClass);
    if (!delegate) {
        qCCritical(lcApplication).noquote()
            << interfacePath << "names an unknown delegate class:" << description.delegateClass;
        return EXIT_FAILURE;
    }
    // Set before the window is made, so the window's constructor can reach the delegate through
    // the application.
    application.setDelegate(delegate.get());
    std::unique_ptr<NSWindow> window = NSClassRegistry::shared().makeWindow(
        description.windowClass, description.contentRect, description.styleMask,
        description.backing, description.defer);
    if (!window) {
        qCCritical(lcApplication).noquote()
            << interfacePath << "names an unknown window class:" << description.windowClass;
        // The delegate is declared after the application and so is destroyed first; the pointer
        // must not outlive it.
        application.setDelegate(nullptr);
        return EXIT_FAILURE;
    }
    window->setTitle(description.title);
    window->awakeFromNib();

    // The delegate hears "will finish" before the window is shown and "did finish" after. If
    // either call terminates the application, run() skips the main loop.
    delegate->applicationWillFinishLaunching(&application);
    if (description.visibleAtLaunch) {
        window->makeKeyAndOrderFront();
    }
    delegate->applicationDidFinishLaunching(&application);
    const int status = application.run();

    // The window goes first, while the delegate and the application that its clean-up may use
    // still exist.
    window.reset();
    application.setDelegate(nullptr);
    return status;
}

}  // namespace

NSApplicationDelegate::NSApplicationDelegate() = default;
NSApplicationDelegate::~NSApplicationDelegate() = default;
void NSApplicationDelegate::applicationWillFinishLaunching(NSApplication*) {}
void NSApplicationDelegate::applicationDidFinishLaunching(NSApplication*) {}
bool NSApplicationDelegate::applicationShouldTerminateAfterLastWindowClosed(NSApplication*) {
    return false;
}
void NSApplicationDelegate::applicationWillTerminate(NSApplication*) {}

NSApplication::NSApplication() {
    // Both checks are active only in builds with assertions enabled.
    Q_ASSERT_X(qobject_cast<QGuiApplication*>(QCoreApplication::instance()) != nullptr,
               "NSApplication", "needs a QApplication");
    Q_ASSERT_X(s_current == nullptr, "NSApplication", "only one at a time");
    s_current = this;
    // The delegate decides whether closing the last window ends the application.
    QGuiApplication::setQuitOnLastWindowClosed(false);
}

NSApplication::~NSApplication() {
    if (s_current == this) {
        s_current = nullptr;
    }
}

NSApplication* NSApplication::shared() {
    return s_current;
}

// A terminate() from before the start skips the loop, yet the delegate is still told. The flag is
// cleared last, so isTerminating() is true during that call if terminate() ended the run, and a
// later run() can loop again.
int NSApplication::run() {
    int status = 0;
    if (!m_terminating) {
        m_running = true;
        qCDebug(lcApplication) << "run";
        status = QCoreApplication::exec();
        m_running = false;
    }
    qCDebug(lcApplication) << "terminate, status" << status;
    if (m_delegate != nullptr) {
        m_delegate->applicationWillTerminate(this);
    }
    m_terminating = false;
    return status;
}

// Qt ignores an exit() made before its loop runs, so the flag carries an early request over to
// run(). With the loop running, exit(0) ends it with status 0.
void NSApplication::terminate() {
    m_terminating = true;
    if (m_running) {
        QCoreApplication::exit(0);
    }
}

// Looks at all windows, not just the one that closed: with two visible, closing one asks nothing.
// Windows that are hidden don't keep the application alive. Without a delegate it goes on running.
void NSApplication::windowDidClose(NSWindow*) {
    const auto& windows = NSWindow::allWindows();
    const bool anyVisible =
        std::any_of(windows.begin(), windows.end(), [](NSWindow* w) { return w->isVisible(); });
    qCDebug(lcApplication) << (anyVisible ? "window closed" : "last window closed");
    if (!anyVisible && m_delegate != nullptr &&
        m_delegate->applicationShouldTerminateAfterLastWindowClosed(this)) {
        terminate();
    }
}

// std::exit() does not unwind the stack, which is why the work sits in a function that has already
// returned.
int NSApplicationMain(int argc, char* argv[]) {
    const int status = runBundle(argc, argv);
    std::exit(status);
}

}  // namespace qirkit
