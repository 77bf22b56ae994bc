// The shell's own pieces in both builds, in-process: classes registered under the module name,
// the designated initialiser, the delegate's answer and the window's start-up sequence.
#include "shell/platform/QirKit/QirKit.h"
#include "shell/engine/UIEngine/UIEngine.h"

#include "tests/shell/support/QtPrinters.h"
#include "tests/shell/support/TraceCapture.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QWidget>

using namespace qirkit;

namespace {

// Runs the same checks for both module names by asking the shared NSClassRegistry for a window or
// a delegate under a name built from the test parameter. A window is first only constructed, and a
// separate awakeFromNib call then starts it up: it takes the engine's controller, gets its frame
// back and has the plug-ins registered. The start-up test reads those steps from captured trace
// lines and compares them with a list that ends in the order given here, so reordering the
// registrations means changing this list as well.
const QStringList kPluginOrder = {
    QStringLiteral("WindowSizePlugin"),    QStringLiteral("FileSelectorPlugin"),
    QStringLiteral("SerialPortPlugin"),    QStringLiteral("WindowClosePlugin"),
    QStringLiteral("NetworkInfoPlugin"),   QStringLiteral("PackageInfoPlugin"),
    QStringLiteral("BundleInfoPlugin"),    QStringLiteral("PathProviderPlugin"),
    QStringLiteral("ScreenPlugin"),        QStringLiteral("PreferencesPlugin"),
    QStringLiteral("SqlitePlugin"),        QStringLiteral("UrlLauncherPlugin"),
    QStringLiteral("WindowManagerPlugin"),
};

// fixedContentSize tells whether start-up is expected to apply a content size of 1200 x 800 after
// the frame is put back, or to leave the size from the initialiser.
struct Module {
    const char* name;
    bool fixedContentSize;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in Module's own namespace.
void PrintTo(const Module& m, std::ostream* os) {
    *os << m.name;
}

class Shell : public ::testing::TestWithParam<Module> {
protected:
    // Joins module and class with a dot, so Morvane and AppDelegate give "Morvane.AppDelegate".
    QString className(const char* cls) const {
        return QString::fromLatin1(GetParam().name) + QLatin1Char('.') + QLatin1String(cls);
    }
    // The result is null when the name is not registered as a window class, so tests check it
    // before use.
    std::unique_ptr<NSWindow> makeWindow(NSRect rect, NSWindowStyleMask style,
                                         NSBackingStoreType backing, bool defer) const {
        return NSClassRegistry::shared().makeWindow(className("MainHostWindow"), rect, style,
                                                    backing, defer);
    }
};

constexpr NSWindowStyleMask kStyle = NSWindowStyleMaskTitled | NSWindowStyleMaskClosable |
                                     NSWindowStyleMaskMiniaturizable | NSWindowStyleMaskResizable;

}  // namespace

TEST_P(Shell, ClassesAreRegisteredUnderTheModuleName) {
    EXPECT_NE(NSClassRegistry::shared().makeDelegate(className("AppDelegate")), nullptr);
    EXPECT_NE(makeWindow(NSMakeRect(0, 0, 10, 10), kStyle, NSBackingStoreBuffered, true), nullptr);
    // A name counts only for its own kind: the window's name gives no delegate, and below, the
    // delegate's name gives no window.
    EXPECT_EQ(NSClassRegistry::shared().makeDelegate(className("MainHostWindow")), nullptr);
    EXPECT_EQ(
        NSClassRegistry::shared().makeWindow(className("AppDelegate"), NSMakeRect(0, 0, 10, 10),
                                             kStyle, NSBackingStoreBuffered, true),
        nullptr);
}

TEST_P(Shell, TheDesignatedInitialiserIsPassedThroughUnchanged) {
    // The two cases differ in every field, so a value fixed inside the window class cannot satisfy
    // both.
    const struct {
        NSRect rect;
        NSWindowStyleMask style;
        NSBackingStoreType backing;
        bool defer;
    } cases[] = {
        {NSMakeRect(10, 20, 300, 200), kStyle, NSBackingStoreBuffered, true},
        {NSMakeRect(0, 0, 1500, 900), NSWindowStyleMaskTitled, NSBackingStoreRetained, false},
    };
    for (const auto& c : cases) {
        auto window = makeWindow(c.rect, c.style, c.backing, c.defer);
        ASSERT_NE(window, nullptr);
        EXPECT_EQ(window->widget()->geometry(), toQRect(c.rect));
        // The frame may add decorations around the content, hence "contains" and not equality.
        EXPECT_TRUE(toQRect(window->frame()).contains(toQRect(c.rect)));
        EXPECT_EQ(window->styleMask(), c.style);
        EXPECT_EQ(window->backingType(), c.backing);
        EXPECT_EQ(window->isDeferred(), c.defer);
        // Construction alone must not run the start-up: no controller is taken until awakeFromNib.
        EXPECT_FALSE(window->isAwake());
        EXPECT_EQ(window->contentViewController(), nullptr);
    }
}

TEST_P(Shell, AppDelegateEndsTheApplicationWithItsLastWindow) {
    auto delegate = NSClassRegistry::shared().makeDelegate(className("AppDelegate"));
    ASSERT_NE(delegate, nullptr);
    EXPECT_NE(dynamic_cast<uiengine::EngineAppDelegate*>(delegate.get()), nullptr);
    EXPECT_TRUE(delegate->applicationShouldTerminateAfterLastWindowClosed(nullptr));
}

TEST_P(Shell, AwakeFromNibRunsItsStepsInOrder) {
    // 900 x 640 differs from both the engine view's 800 x 600 and the fixed 1200 x 800, so each
    // resize shows in the trace.
    const NSRect rect = NSMakeRect(70, 50, 900, 640);
    auto window = makeWindow(rect, kStyle, NSBackingStoreBuffered, true);
    ASSERT_NE(window, nullptr);
    QStringList steps;
    {
        // The capture starts after the window is made, so only lines from awakeFromNib are
        // compared.
        shelltest::TraceCapture trace;
        window->awakeFromNib();
        for (const QString& line : trace.lines()) {
            // Other trace output is dropped; the lines kept stay in the order in which they were
            // written.
            if (line.startsWith(QStringLiteral("qirkit.window: ")) ||
                line.startsWith(QStringLiteral("uiengine.registry: registrar for "))) {
                steps << line;
            }
        }
    }
    QStringList expected = {
        QStringLiteral("qirkit.window: frame 70 50 900 640"),
        // Taking the engine's controller resizes the window to the engine's view...
        QStringLiteral("qirkit.window: setContentViewController content 800 600"),
        // ...and the frame read before is put back.
        QStringLiteral("qirkit.window: setFrame 70 50 900 640 display true"),
    };
    if (GetParam().fixedContentSize) {
        expected << QStringLiteral("qirkit.window: setContentSize 1200 800");
    }
    for (const QString& key : kPluginOrder) {
        expected << QStringLiteral("uiengine.registry: registrar for ") + key;
    }
    // The window reports itself awake only after the last plug-in has its registrar.
    expected << QStringLiteral("qirkit.window: awakeFromNib");
    EXPECT_EQ(steps, expected);
    EXPECT_TRUE(window->isAwake());

    // The engine's controller is the content for good, and it is the registry that was used.
    auto* controller =
        dynamic_cast<uiengine::EngineViewController*>(window->contentViewController());
    ASSERT_NE(controller, nullptr);
    EXPECT_EQ(controller->view()->parentWidget(), window->widget());
    EXPECT_EQ(controller->pluginKeys(), kPluginOrder);
    for (const QString& key : kPluginOrder) {
        // Asking for a registrar by key again gives access to the object that the plug-in
        // published during start-up.
        QObject* object = controller->registrarForPlugin(key)->publishedObject();
        ASSERT_NE(object, nullptr) << key.toStdString();
        EXPECT_EQ(QString::fromLatin1(object->metaObject()->className()), key);
    }
    // Morvane ends at 1200 x 800, while tessro_console keeps the 900 x 640 it was created with;
    // the position stays the same in both.
    EXPECT_EQ(window->contentSize(),
              GetParam().fixedContentSize ? NSMakeSize(1200, 800) : NSMakeSize(900, 640));
    EXPECT_EQ(window->widget()->pos(), QPoint(70, 50));
}

TEST_P(Shell, ThePluginsAreNotRegisteredAgainLater) {
    auto window = makeWindow(NSMakeRect(0, 0, 640, 480), kStyle, NSBackingStoreBuffered, true);
    window->awakeFromNib();
    // Capturing begins after awakeFromNib, so the expected registrations are not counted here.
    shelltest::TraceCapture trace;
    window->makeKeyAndOrderFront();
    window->setContentSize(NSMakeSize(700, 500));
    // Lets queued events run first, so that a registration triggered by showing or resizing would
    // still be caught.
    QCoreApplication::processEvents();
    EXPECT_TRUE(trace.linesOf(QStringLiteral("uiengine.registry")).isEmpty())
        << trace.lines().join(QLatin1Char('\n')).toStdString();
    auto* controller =
        dynamic_cast<uiengine::EngineViewController*>(window->contentViewController());
    ASSERT_NE(controller, nullptr);
    EXPECT_EQ(controller->pluginKeys().size(), kPluginOrder.size());
}

// The names double as test name suffixes, which GoogleTest limits to letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Builds, Shell,
                         ::testing::Values(Module{"Morvane", true},
                                           Module{"tessro_console", false}),
                         [](const auto& info) { return std::string(info.param.name); });
