// The window layer: interface files, windows, view controllers, the application object and its
// delegate, the class registry and bundles.
#include "shell/platform/QirKit/QirKit.h"

#include "tests/shell/support/QtPrinters.h"
#include "tests/shell/support/TestFiles.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include <memory>

using namespace qirkit;

namespace {

// This text gives a value to every key that has a default, and each differs from that default. The
// title is not empty, the style mask has two flags instead of four, backing is retained and both
// booleans are off, so a key that was parsed but not stored would show up. It also exercises a
// comment line, padding around the equals sign, a fractional width and two spellings of false.
const char* const kFullInterface = R"(# every key
delegate = Shop.AppDelegate
window   = Shop.MainWindow
contentRect = 10 20 640.5 480
title = A shop window
styleMask = titled closable
backing = retained
defer = no
visibleAtLaunch = false
)";

}  // namespace

TEST(InterfaceFile, ParsesEveryKey) {
    InterfaceDescription d;
    QString error;
    // The parse must succeed before any field is worth checking, so this stops the test and prints
    // the parser's own reason on failure.
    ASSERT_TRUE(parseInterface(QString::fromLatin1(kFullInterface), d, error))
        << error.toStdString();
    EXPECT_EQ(d.delegateClass, QStringLiteral("Shop.AppDelegate"));
    EXPECT_EQ(d.windowClass, QStringLiteral("Shop.MainWindow"));
    EXPECT_EQ(d.contentRect, NSMakeRect(10, 20, 640.5, 480));
    EXPECT_EQ(d.title, QStringLiteral("A shop window"));
    EXPECT_EQ(d.styleMask, NSWindowStyleMaskTitled | NSWindowStyleMaskClosable);
    EXPECT_EQ(d.backing, NSBackingStoreRetained);
    EXPECT_FALSE(d.defer);
    EXPECT_FALSE(d.visibleAtLaunch);
}

TEST(InterfaceFile, OptionalKeysHaveDefaults) {
    InterfaceDescription d;
    QString error;
    // Only the three required keys are given, here without spaces around the equals sign, so every
    // other field checked below has to come from the defaults.
    ASSERT_TRUE(parseInterface(QStringLiteral("delegate=A.D\nwindow=A.W\ncontentRect=0 0 1 1\n"), d,
                               error));
    EXPECT_EQ(d.title, QString());
    EXPECT_EQ(d.styleMask, NSWindowStyleMaskTitled | NSWindowStyleMaskClosable |
                               NSWindowStyleMaskMiniaturizable | NSWindowStyleMaskResizable);
    EXPECT_EQ(d.backing, NSBackingStoreBuffered);
    EXPECT_TRUE(d.defer);
    EXPECT_TRUE(d.visibleAtLaunch);

    // The same description is passed in again, still holding the four default style flags from the
    // first parse. Expecting exactly borderless shows that a given style mask replaces the
    // defaults instead of being added to them.
    ASSERT_TRUE(parseInterface(QStringLiteral("delegate=A.D\nwindow=A.W\ncontentRect=0 0 1 1\n"
                                              "styleMask = borderless\n"),
                               d, error));
    EXPECT_EQ(d.styleMask, NSWindowStyleMaskBorderless);
}

// One rejected input. The name becomes the suffix of the generated test's name, so it must be
// unique in the list and made of letters, digits or underscores. The error is the whole expected
// message, not a fragment.
struct BadInterface {
    const char* name;
    const char* text;
    const char* error;
};

class InterfaceFileErrors : public ::testing::TestWithParam<BadInterface> {};

// The message is compared in full, so a change to the parser's wording, quoting or line numbering
// has to be matched in the case list.
TEST_P(InterfaceFileErrors, AreRefusedWithTheReason) {
    InterfaceDescription d;
    QString error;
    EXPECT_FALSE(parseInterface(QString::fromLatin1(GetParam().text), d, error));
    EXPECT_EQ(error.toStdString(), GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InterfaceFileErrors,
    ::testing::Values(
        BadInterface{"NoDelegate", "window=A.W\ncontentRect=0 0 1 1", "missing key \"delegate\""},
        BadInterface{"NoWindow", "delegate=A.D\ncontentRect=0 0 1 1", "missing key \"window\""},
        BadInterface{"NoRect", "delegate=A.D\nwindow=A.W", "missing key \"contentRect\""},
        BadInterface{"UnknownKey", "delegate=A.D\ncolour=red", "line 2: unknown key \"colour\""},
        BadInterface{"DuplicateKey", "delegate=A.D\n\n# x\ndelegate=A.E",
                     "line 4: duplicate key \"delegate\""},
        BadInterface{"NoEquals", "delegate A.D", "line 1: expected \"key = value\""},
        BadInterface{"RectThreeNumbers", "contentRect=0 0 1",
                     "line 1: bad value for \"contentRect\": \"0 0 1\""},
        BadInterface{"RectZeroWidth", "contentRect=0 0 0 5",
                     "line 1: bad value for \"contentRect\": \"0 0 0 5\""},
        BadInterface{"RectNotNumber", "contentRect=0 0 wide 5",
                     "line 1: bad value for \"contentRect\": \"0 0 wide 5\""},
        BadInterface{"RectInfinite", "contentRect=0 0 inf 5",
                     "line 1: bad value for \"contentRect\": \"0 0 inf 5\""},
        BadInterface{"StyleUnknown", "styleMask=titled round",
                     "line 1: bad value for \"styleMask\": \"titled round\""},
        BadInterface{"BorderlessMixed", "styleMask=borderless titled",
                     "line 1: bad value for \"styleMask\": \"borderless titled\""},
        BadInterface{"BadBool", "defer=maybe", "line 1: bad value for \"defer\": \"maybe\""},
        BadInterface{"BadBacking", "backing=paper", "line 1: bad value for \"backing\": \"paper\""},
        BadInterface{"BadClassName", "window=Shop.Main Window",
                     "line 1: bad value for \"window\": \"Shop.Main Window\""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(InterfaceFile, LoadErrorsNameTheFile) {
    shelltest::TempDir dir;
    const auto file = dir.path() / "Main.interface";
    InterfaceDescription d;
    QString error;
    // The file has not been written yet, so this is the failure to open it. Only the leading path
    // is compared, which leaves the rest of the message free.
    EXPECT_FALSE(loadInterfaceFile(QString::fromStdString(file.string()), d, error));
    EXPECT_TRUE(error.startsWith(QString::fromStdString(file.string()))) << error.toStdString();

    shelltest::writeFile(file, "delegate = A.D\nwindow = A.W\nnonsense\n");
    EXPECT_FALSE(loadInterfaceFile(QString::fromStdString(file.string()), d, error));
    // A parse error keeps its own text and line number and gains the path and a colon in front, so
    // the user can tell which file is at fault.
    EXPECT_EQ(error.toStdString(), file.string() + ": line 3: expected \"key = value\"");

    // The same path is written again with valid text, and the description and error left over from
    // two failed loads are reused. Earlier failures must not affect a later success.
    shelltest::writeFile(file, "delegate = A.D\nwindow = A.W\ncontentRect = 1 2 3 4\n");
    EXPECT_TRUE(loadInterfaceFile(QString::fromStdString(file.string()), d, error));
    EXPECT_EQ(d.contentRect, NSMakeRect(1, 2, 3, 4));
}

// The fields follow the order of the window constructor's parameters, and each one is expected to
// be readable from the new window unchanged.
struct InitCase {
    NSRect rect;
    NSWindowStyleMask style;
    NSBackingStoreType backing;
    bool defer;
};

class WindowInitialiser : public ::testing::TestWithParam<InitCase> {};

TEST_P(WindowInitialiser, KeepsItsArguments) {
    const InitCase& c = GetParam();
    NSWindow window(c.rect, c.style, c.backing, c.defer);
    EXPECT_EQ(window.styleMask(), c.style);
    EXPECT_EQ(window.backingType(), c.backing);
    EXPECT_EQ(window.isDeferred(), c.defer);
    // In Qt, geometry() leaves out the window frame, so this states that the constructor's
    // rectangle describes the content area and not the decorated window.
    EXPECT_EQ(window.widget()->geometry(), toQRect(c.rect));
    // Not deferred: the native window exists at once.
    EXPECT_EQ(window.widget()->testAttribute(Qt::WA_WState_Created), !c.defer);
    // Creating the native window is separate from showing it. Even the cases that are not deferred
    // must stay hidden until they are ordered front.
    EXPECT_FALSE(window.isVisible());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WindowInitialiser,
    ::testing::Values(InitCase{NSMakeRect(10, 20, 300, 200), NSWindowStyleMaskTitled,
                               NSBackingStoreBuffered, true},
                      InitCase{NSMakeRect(0, 0, 1024, 700),
                               NSWindowStyleMaskTitled | NSWindowStyleMaskResizable,
                               NSBackingStoreRetained, false},
                      InitCase{NSMakeRect(5, 5, 50, 40), NSWindowStyleMaskBorderless,
                               NSBackingStoreNonretained, false}));

// Flags in present must all be set and flags in absent must all be clear. A flag in neither is not
// checked, so each case lists only what its style decides.
struct StyleCase {
    NSWindowStyleMask style;
    Qt::WindowFlags present;
    Qt::WindowFlags absent;
};

class WindowStyle : public ::testing::TestWithParam<StyleCase> {};

TEST_P(WindowStyle, MapsToWindowFlags) {
    NSWindow window(NSMakeRect(0, 0, 100, 100), GetParam().style, NSBackingStoreBuffered, true);
    const Qt::WindowFlags flags = window.widget()->windowFlags();
    // Comparing the masked flags with the whole mask demands every listed bit. A plain non-zero
    // test would accept a window that had a title but lacked its close button.
    EXPECT_EQ(flags & GetParam().present, GetParam().present);
    EXPECT_EQ(flags & GetParam().absent, Qt::WindowFlags());
}

// The titled case shows that a title bar alone brings no close or minimise button. The last case
// combines all four style flags, where resizable is the one that accounts for the maximise button.
INSTANTIATE_TEST_SUITE_P(
    Cases, WindowStyle,
    ::testing::Values(StyleCase{NSWindowStyleMaskBorderless, Qt::FramelessWindowHint,
                                Qt::WindowTitleHint | Qt::WindowCloseButtonHint},
                      StyleCase{NSWindowStyleMaskTitled, Qt::WindowTitleHint,
                                Qt::WindowCloseButtonHint | Qt::WindowMinimizeButtonHint |
                                    Qt::FramelessWindowHint},
                      StyleCase{NSWindowStyleMaskTitled | NSWindowStyleMaskClosable |
                                    NSWindowStyleMaskMiniaturizable | NSWindowStyleMaskResizable,
                                Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                                    Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint,
                                Qt::FramelessWindowHint}));

TEST(NSWindow, FrameAndContentSize) {
    NSWindow window(NSMakeRect(40, 30, 500, 400),
                    NSWindowStyleMaskTitled | NSWindowStyleMaskResizable, NSBackingStoreBuffered,
                    true);
    // Before the window is shown there are no decorations to count.
    EXPECT_EQ(window.frame(), NSMakeRect(40, 30, 500, 400));
    window.setFrame(NSMakeRect(60, 50, 640, 480), true);
    EXPECT_EQ(window.frame(), NSMakeRect(60, 50, 640, 480));
    // Changing the content size must leave the window at the 60, 50 set by the frame call above,
    // so only its width and height change.
    window.setContentSize(NSMakeSize(320, 240));
    EXPECT_EQ(window.contentSize(), NSMakeSize(320, 240));
    EXPECT_EQ(window.widget()->pos(), QPoint(60, 50));
}

TEST(NSWindow, FrameIncludesDecorationsOnceShown) {
    NSWindow window(NSMakeRect(40, 30, 500, 400),
                    NSWindowStyleMaskTitled | NSWindowStyleMaskResizable, NSBackingStoreBuffered,
                    true);
    window.makeKeyAndOrderFront();
    const QRect content = window.widget()->geometry();
    const NSRect frame = window.frame();
    // Decoration sizes depend on the platform, so the test asks only that the frame encloses the
    // content. QRect::contains also accepts an equal rectangle, so a platform without decorations
    // passes too.
    EXPECT_TRUE(toQRect(frame).contains(content));
    EXPECT_EQ(content.size(), QSize(500, 400));
    // The frame read back and set again leaves the window where it is.
    window.setFrame(frame, true);
    // The frame has to be converted back to a content rectangle by taking the decorations off. If
    // it were applied directly as the content, each read and set would shift or enlarge the window
    // by their thickness.
    EXPECT_EQ(window.widget()->geometry(), content);
    EXPECT_EQ(window.frame(), frame);
}

TEST(NSWindow, WithoutResizableTheSizeIsFixed) {
    NSWindow window(NSMakeRect(0, 0, 300, 200), NSWindowStyleMaskTitled, NSBackingStoreBuffered,
                    true);
    // Equal minimum and maximum sizes are what stop the user from resizing a Qt widget.
    EXPECT_EQ(window.widget()->minimumSize(), QSize(300, 200));
    EXPECT_EQ(window.widget()->maximumSize(), QSize(300, 200));
    // The program may still set the size; the user may not.
    window.setContentSize(NSMakeSize(400, 250));
    // Qt clamps a resize to the widget's limits, so with the old 300 by 200 maximum still in force
    // this request would have no effect. Setting the content size therefore has to move the fixed
    // limits to 400 by 250 as well.
    EXPECT_EQ(window.widget()->size(), QSize(400, 250));
    EXPECT_EQ(window.widget()->maximumSize(), QSize(400, 250));
}

namespace {

// A controller with a chosen preferred size that counts how often its view is loaded. The view
// itself still comes from the base class, so the tests exercise the normal loading path.
class SizedController : public NSViewController {
public:
    explicit SizedController(NSSize preferred) { setPreferredContentSize(preferred); }
    int loads = 0;

protected:
    QWidget* loadView() override {
        ++loads;
        return NSViewController::loadView();
    }
};

}  // namespace

TEST(NSWindow, ContentViewControllerViewBecomesTheContentAndSetsTheSize) {
    NSWindow window(NSMakeRect(10, 10, 1000, 700),
                    NSWindowStyleMaskTitled | NSWindowStyleMaskResizable, NSBackingStoreBuffered,
                    true);
    auto controller = std::make_shared<SizedController>(NSMakeSize(800, 600));
    window.setContentViewController(controller);
    EXPECT_EQ(window.contentViewController(), controller.get());
    // The test has not called view() yet, so this one load comes from handing the controller to
    // the window. Later calls to view() are expected to return that same widget.
    EXPECT_EQ(controller->loads, 1);
    EXPECT_EQ(controller->view()->parentWidget(), window.widget());
    // The window was built at 1000 by 700, so 800 by 600 can only come from the controller's
    // preferred size.
    EXPECT_EQ(window.contentSize(), NSMakeSize(800, 600));

    window.makeKeyAndOrderFront();
    // A child widget counts as visible only once its window is shown, so this check has to follow
    // the call that orders the window front.
    EXPECT_TRUE(controller->view()->isVisible());
    EXPECT_EQ(controller->view()->geometry(), QRect(0, 0, 800, 600));
}

TEST(NSWindow, ReplacingTheContentViewControllerDetachesTheOldView) {
    NSWindow window(NSMakeRect(0, 0, 400, 300),
                    NSWindowStyleMaskTitled | NSWindowStyleMaskResizable, NSBackingStoreBuffered,
                    true);
    auto first = std::make_shared<SizedController>(NSMakeSize(200, 100));
    window.setContentViewController(first);
    // QPointer becomes null when its widget is destroyed. That lets the test tell a view that was
    // merely detached from one that was deleted, without touching freed memory.
    QPointer<QWidget> firstView = first->view();
    auto second = std::make_shared<SizedController>(NSMakeSize(300, 150));
    window.setContentViewController(second);
    // The test still owns the first controller, so its view must survive the replacement. This has
    // to be asserted before the pointer is dereferenced on the next line.
    ASSERT_FALSE(firstView.isNull());
    EXPECT_EQ(firstView->parentWidget(), nullptr);
    EXPECT_EQ(window.contentSize(), NSMakeSize(300, 150));
    // The old controller's view goes with the controller.
    first.reset();
    // The view can be gone only if the test held the last reference to the controller, so this
    // also shows that the window let go of the old controller when it was replaced.
    EXPECT_TRUE(firstView.isNull());
    // The window keeps its controller alive.
    std::weak_ptr<SizedController> kept = second;
    second.reset();
    // A weak pointer does not own anything, so after the reset above the window's own reference is
    // all that keeps the second controller alive.
    EXPECT_FALSE(kept.expired());
}

TEST(NSWindow, WindowListFollowsLifetimes) {
    // Other windows may already exist, so the checks are made relative to this count. New windows
    // are appended in the order they are constructed, and their destructors take them off the list
    // again.
    const size_t before = NSWindow::allWindows().size();
    {
        NSWindow a(NSMakeRect(0, 0, 10, 10), NSWindowStyleMaskTitled, NSBackingStoreBuffered, true);
        NSWindow b(NSMakeRect(0, 0, 10, 10), NSWindowStyleMaskTitled, NSBackingStoreBuffered, true);
        ASSERT_EQ(NSWindow::allWindows().size(), before + 2);
        EXPECT_EQ(NSWindow::allWindows()[before], &a);
        EXPECT_EQ(NSWindow::allWindows()[before + 1], &b);
    }
    EXPECT_EQ(NSWindow::allWindows().size(), before);
}

namespace {

// A delegate with a fixed answer that counts how often it is asked and told of termination. The
// hook runs while the application is still waiting for the answer, so a test that wants to see
// what follows the answer must post its work from there instead of doing it directly.
class RecordingDelegate : public NSApplicationDelegate {
public:
    explicit RecordingDelegate(bool answer) : answer_(answer) {}
    bool applicationShouldTerminateAfterLastWindowClosed(NSApplication*) override {
        ++asked;
        // Calling an empty std::function throws, and most tests leave the hook unset.
        if (onAsked) {
            onAsked();
        }
        return answer_;
    }
    void applicationWillTerminate(NSApplication*) override { ++willTerminate; }

    int asked = 0;
    int willTerminate = 0;
    std::function<void()> onAsked;

private:
    bool answer_;
};

// Queues the function for the event loop, so work posted before run() starts only once the loop is
// running. The lambdas capture test locals by reference, so they must have run before the test
// returns.
template <class F>
void post(F f) {
    QMetaObject::invokeMethod(qApp, std::move(f), Qt::QueuedConnection);
}

NSRect someRect() {
    return NSMakeRect(20, 20, 200, 150);
}
constexpr NSWindowStyleMask kStyle = NSWindowStyleMaskTitled | NSWindowStyleMaskClosable;

}  // namespace

TEST(NSApplication, ClosingTheLastWindowAsksTheDelegateAndEndsTheApplication) {
    NSApplication app;
    RecordingDelegate delegate(true);
    app.setDelegate(&delegate);
    NSWindow window(someRect(), kStyle, NSBackingStoreBuffered, true);
    window.makeKeyAndOrderFront();
    post([&] { window.performClose(); });
    // run() returns only once the application has ended, so the counts below are final. The posted
    // close leads to the question, the delegate's yes ends the application, and termination is
    // announced once.
    EXPECT_EQ(app.run(), 0);
    EXPECT_EQ(delegate.asked, 1);
    EXPECT_EQ(delegate.willTerminate, 1);
    EXPECT_FALSE(window.isVisible());
}

TEST(NSApplication, ADelegateAnsweringNoKeepsTheApplicationRunning) {
    NSApplication app;
    RecordingDelegate delegate(false);
    app.setDelegate(&delegate);
    bool runningAfterAnswer = false;
    // The answer is no, so nothing else would end run(). The hook posts a second step that
    // executes after the answer has been returned, records whether the application is still
    // running, and then terminates it explicitly.
    delegate.onAsked = [&] {
        post([&] {
            runningAfterAnswer = app.isRunning() && !app.isTerminating();
            app.terminate();
        });
    };
    NSWindow window(someRect(), kStyle, NSBackingStoreBuffered, true);
    window.makeKeyAndOrderFront();
    post([&] { window.performClose(); });
    EXPECT_EQ(app.run(), 0);
    // Still one after the explicit terminate(), which shows that ending the application directly
    // does not put the question to the delegate again.
    EXPECT_EQ(delegate.asked, 1);
    EXPECT_TRUE(runningAfterAnswer);
}

TEST(NSApplication, ClosingAWindowWhileAnotherIsShownDoesNotAsk) {
    NSApplication app;
    RecordingDelegate delegate(true);
    app.setDelegate(&delegate);
    NSWindow first(someRect(), kStyle, NSBackingStoreBuffered, true);
    NSWindow second(someRect(), kStyle, NSBackingStoreBuffered, true);
    first.makeKeyAndOrderFront();
    second.makeKeyAndOrderFront();
    // Minus one means the inner step never ran, which keeps that apart from the expected result of
    // zero questions.
    int askedAfterFirst = -1;
    post([&] {
        first.performClose();
        // Runs after the window's own close notification, which the close has queued.
        post([&] {
            askedAfterFirst = delegate.asked;
            second.performClose();
        });
    });
    EXPECT_EQ(app.run(), 0);
    EXPECT_EQ(askedAfterFirst, 0);
    // The total is one because only the second close left no window shown. Its yes is also what
    // lets run() return.
    EXPECT_EQ(delegate.asked, 1);
}

TEST(NSApplication, ARefusedCloseKeepsTheWindowAndAsksNothing) {
    NSApplication app;
    RecordingDelegate delegate(true);
    app.setDelegate(&delegate);
    NSWindow window(someRect(), kStyle, NSBackingStoreBuffered, true);
    window.makeKeyAndOrderFront();
    // Both steps are needed to refuse a close. A Qt close event starts out accepted, so ignore()
    // records the refusal, while returning true keeps the window from handling the event and
    // changing that result.
    struct Refuse : QObject {
        bool eventFilter(QObject*, QEvent* e) override {
            if (e->type() == QEvent::Close) {
                e->ignore();
                return true;
            }
            return false;
        }
    } refuse;
    window.widget()->installEventFilter(&refuse);
    bool visibleAfterClose = false;
    post([&] {
        window.performClose();
        // The outcome is read one event later, so any notification queued by the close would
        // already have been delivered. Visibility is recorded before terminate(), which is needed
        // because a refused close leaves nothing else to end run().
        post([&] {
            visibleAfterClose = window.isVisible();
            app.terminate();
        });
    });
    EXPECT_EQ(app.run(), 0);
    EXPECT_TRUE(visibleAfterClose);
    EXPECT_EQ(delegate.asked, 0);
}

TEST(NSApplication, TerminateBeforeRunReturnsAtOnce) {
    NSApplication app;
    RecordingDelegate delegate(true);
    app.setDelegate(&delegate);
    EXPECT_EQ(NSApplication::shared(), &app);
    // A request made before the loop starts must be remembered, so that run() returns instead of
    // waiting for events. The delegate is still told exactly once.
    app.terminate();
    EXPECT_EQ(app.run(), 0);
    EXPECT_EQ(delegate.willTerminate, 1);
}

namespace {

// This class and OtherWindow behave alike and differ only in type, which is enough for a
// dynamic_cast to reveal which of them the registry built. Both take the same four arguments that
// makeWindow() is given.
class TestWindow : public NSWindow {
public:
    TestWindow(NSRect r, NSWindowStyleMask s, NSBackingStoreType b, bool d)
        : NSWindow(r, s, b, d) {}
};
class OtherWindow : public NSWindow {
public:
    OtherWindow(NSRect r, NSWindowStyleMask s, NSBackingStoreType b, bool d)
        : NSWindow(r, s, b, d) {}
};
class TestDelegate : public NSApplicationDelegate {};

// These objects are constructed before the tests run and, within one source file, in the order
// written. TestWindow therefore claims the name first and the next line is the deliberate
// duplicate. Swapping the two would change which class the registry test gets.
const WindowClassRegistration<TestWindow> s_window("RegistryTest.Window");
const WindowClassRegistration<OtherWindow> s_duplicate("RegistryTest.Window");
const DelegateClassRegistration<TestDelegate> s_delegate("RegistryTest.Delegate");

}  // namespace

TEST(NSClassRegistry, MakesRegisteredClassesByName) {
    auto& registry = NSClassRegistry::shared();
    auto window =
        registry.makeWindow(QStringLiteral("RegistryTest.Window"), NSMakeRect(1, 2, 30, 40),
                            NSWindowStyleMaskTitled, NSBackingStoreBuffered, true);
    ASSERT_NE(window, nullptr);
    // The first class registered under a name keeps it.
    EXPECT_NE(dynamic_cast<TestWindow*>(window.get()), nullptr);
    // Checks that the arguments given to makeWindow() reach the constructor. The window has not
    // been shown, so its frame has no decorations and equals the rectangle passed in.
    EXPECT_EQ(window->frame(), NSMakeRect(1, 2, 30, 40));
    // The returned delegate is a temporary that lives until the end of this statement, so the raw
    // pointer may be tested here but must not be kept.
    EXPECT_NE(dynamic_cast<TestDelegate*>(
                  registry.makeDelegate(QStringLiteral("RegistryTest.Delegate")).get()),
              nullptr);
    EXPECT_EQ(registry.makeWindow(QStringLiteral("RegistryTest.Nope"), NSMakeRect(0, 0, 1, 1),
                                  NSWindowStyleMaskTitled, NSBackingStoreBuffered, true),
              nullptr);
    // Window and delegate names are looked up separately. A name registered only for a window
    // yields no delegate, just as an unknown name yields null.
    EXPECT_EQ(registry.makeDelegate(QStringLiteral("RegistryTest.Window")), nullptr);
}

TEST(NSBundle, FindsItsDirectoriesAndReadsItsInfo) {
    shelltest::TempDir dir;
    const auto root = dir.path() / "Shop";
    shelltest::writeFile(root / "Resources" / "Info.ini",
                         "[Bundle]\nName=Shop\nVersion=2.1.0\nExecutable=shop\n");
    // The content is not a valid interface file, and need not be, since the bundle is only asked
    // for the path.
    shelltest::writeFile(root / "Resources" / "Main.interface", "x");
    const NSBundle bundle(QString::fromStdString(root.string()));
    const QString base = QString::fromStdString(root.string());
    EXPECT_EQ(bundle.resourcePath(), base + QStringLiteral("/Resources"));
    // Neither this directory nor the executable below is created by the test, so both paths are
    // put together without checking the disk. The executable's file name comes from the Executable
    // entry in Info.ini.
    EXPECT_EQ(bundle.frameworksPath(), base + QStringLiteral("/Frameworks"));
    EXPECT_EQ(bundle.executablePath(), base + QStringLiteral("/bin/shop"));
    // The key is given without the name of its section, so the bundle has to look inside the
    // Bundle section by itself.
    EXPECT_EQ(bundle.objectForInfoDictionaryKey(QStringLiteral("Version")).toString(),
              QStringLiteral("2.1.0"));
    // A key that is absent gives an invalid QVariant, which callers can tell apart from an entry
    // that is present.
    EXPECT_FALSE(bundle.objectForInfoDictionaryKey(QStringLiteral("Build")).isValid());
    EXPECT_EQ(bundle.pathForResource(QStringLiteral("Main"), QStringLiteral("interface")),
              base + QStringLiteral("/Resources/Main.interface"));
    // Unlike the two directory paths, a resource is looked for on disk, so a missing file gives an
    // empty string and not a path that cannot be opened.
    EXPECT_EQ(bundle.pathForResource(QStringLiteral("Missing"), QStringLiteral("interface")),
              QString());

    // The main bundle is the parent of the executable's directory.
    EXPECT_EQ(NSBundle::mainBundle().bundlePath(),
              QDir::cleanPath(QCoreApplication::applicationDirPath() + QStringLiteral("/..")));
}
