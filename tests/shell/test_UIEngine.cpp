// The UI engine: registrars per plug-in key, objects published to the UI bundle, the bundle's
// start and stop, the order of tear-down.
#include "shell/engine/UIEngine/UIEngine.h"

#include "shell/platform/QirKit/QirKit.h"

#include "tests/shell/support/QtPrinters.h"
#include "tests/shell/support/TestFiles.h"
#include "tests/shell/support/TraceCapture.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QPointer>
#include <QQuickItem>
#include <QQuickWidget>
#include <QSignalSpy>

#include <memory>

using uiengine::EngineSettings;
using uiengine::EngineViewController;

namespace {

// Both properties are read back from C++ on the root object: name comes from the object published
// under Probe, and hasOther is true only if something is found under Other, a key these tests
// never publish.
const char* const kProbeBundle = R"(import QtQuick
Item {
    property string name: plugins.Probe.objectName
    property bool hasOther: plugins.Other !== undefined
}
)";

// A UI bundle in a temporary directory.
struct TempUiBundle {
    shelltest::TempDir dir;
    // The file has to be called main.qml, since settings() leaves the entry file at its default.
    explicit TempUiBundle(const char* mainQml) {
        shelltest::writeFile(dir.path() / "main.qml", mainQml);
    }
    // Tests declare the bundle before the controller that gets these settings, so the controller
    // is destroyed first and never outlives its directory.
    EngineSettings settings() const {
        EngineSettings s;
        s.bundlePath = QString::fromStdString(dir.path().string());
        return s;
    }
};

// The status is checked first because the spy can't see a change that came before it existed. A
// first change to another status, such as Error, gives false at once instead of using up the ten
// seconds.
bool waitUntilReady(EngineViewController& controller) {
    QQuickWidget* quick = controller.quickWidget();
    if (quick->status() == QQuickWidget::Ready) {
        return true;
    }
    QSignalSpy spy(quick, &QQuickWidget::statusChanged);
    // The wait runs an event loop, which the deferred start of the bundle needs to get its turn.
    return spy.wait(10000) && quick->status() == QQuickWidget::Ready;
}

std::unique_ptr<QObject> namedObject(const char* name) {
    auto object = std::make_unique<QObject>();
    object->setObjectName(QString::fromLatin1(name));
    return object;
}

}  // namespace

TEST(EngineViewController, HandsOutOneRegistrarPerKey) {
    TempUiBundle bundle(kProbeBundle);
    EngineViewController controller(bundle.settings());
    uiengine::PluginRegistry& registry = controller;
    uiengine::PluginRegistrar* a = registry.registrarForPlugin(QStringLiteral("A"));
    uiengine::PluginRegistrar* b = registry.registrarForPlugin(QStringLiteral("B"));
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    // Asking again for A gives the same registrar back, so the key list below holds A once: two
    // keys after three requests.
    EXPECT_EQ(registry.registrarForPlugin(QStringLiteral("A")), a);
    EXPECT_EQ(a->key(), QStringLiteral("A"));
    EXPECT_EQ(b->key(), QStringLiteral("B"));
    EXPECT_EQ(controller.pluginKeys(), (QStringList{QStringLiteral("A"), QStringLiteral("B")}));
}

TEST(EngineViewController, PublishedObjectsReachTheBundleUnderTheirKey) {
    TempUiBundle bundle(kProbeBundle);
    EngineViewController controller(bundle.settings());
    // Asking for the view queues the start. Nothing runs the event loop until waitUntilReady, so
    // the publish below still comes before the QML is evaluated.
    controller.view();
    // The bundle starts on the main loop's next turn, so plug-ins registered now are there.
    EXPECT_TRUE(controller.quickWidget()->source().isEmpty());
    uiengine::PluginRegistrar* registrar = controller.registrarForPlugin(QStringLiteral("Probe"));
    EXPECT_TRUE(registrar->publish(namedObject("probe-42")));
    ASSERT_TRUE(waitUntilReady(controller));
    QQuickItem* root = controller.quickWidget()->rootObject();
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->property("name").toString(), QStringLiteral("probe-42"));
    EXPECT_FALSE(root->property("hasOther").toBool());
}

TEST(PluginRegistrar, PublishesOneObject) {
    TempUiBundle bundle(kProbeBundle);
    EngineViewController controller(bundle.settings());
    uiengine::PluginRegistrar* registrar = controller.registrarForPlugin(QStringLiteral("Probe"));
    // A refused null leaves the registrar unused, so the next publish succeeds.
    EXPECT_FALSE(registrar->publish(nullptr));
    EXPECT_TRUE(registrar->publish(namedObject("first")));
    auto second = namedObject("second");
    // The watch is set before the move, which leaves second empty. A QPointer turns null when its
    // object is destroyed, so it shows that the refused object was deleted and not kept or leaked.
    QPointer<QObject> secondWatch = second.get();
    EXPECT_FALSE(registrar->publish(std::move(second)));
    EXPECT_TRUE(secondWatch.isNull());
    ASSERT_NE(registrar->publishedObject(), nullptr);
    EXPECT_EQ(registrar->publishedObject()->objectName(), QStringLiteral("first"));
}

TEST(PluginRegistrar, ReachesTheViewAndItsWindowOnceLoaded) {
    TempUiBundle bundle(kProbeBundle);
    auto controller = std::make_shared<EngineViewController>(bundle.settings());
    uiengine::PluginRegistrar* registrar = controller->registrarForPlugin(QStringLiteral("W"));
    EXPECT_EQ(registrar->view(), nullptr);
    EXPECT_EQ(registrar->window(), nullptr);
    qirkit::NSWindow window(qirkit::NSMakeRect(0, 0, 300, 200), qirkit::NSWindowStyleMaskTitled,
                            qirkit::NSBackingStoreBuffered, true);
    window.setContentViewController(controller);
    EXPECT_EQ(registrar->view(), controller->view());
    EXPECT_EQ(registrar->window(), window.widget());
}

TEST(EngineViewController, DefaultSettingsUseTheApplicationBundlesUiBundle) {
    const EngineSettings defaults = EngineSettings::defaults();
    EXPECT_EQ(defaults.bundlePath,
              qirkit::NSBundle::mainBundle().resourcePath() + QStringLiteral("/UIBundle"));
    EXPECT_EQ(defaults.entryFile, QStringLiteral("main.qml"));
    // The capture starts before the controller exists, so that the report of the missing bundle
    // falls within it.
    shelltest::TraceCapture trace;
    EngineViewController controller;
    EXPECT_EQ(controller.settings().bundlePath, defaults.bundlePath);
    // The test program is no application bundle: there is nothing to run.
    EXPECT_TRUE(controller.entryPath().isEmpty());
    EXPECT_TRUE(trace.lines().filter(QStringLiteral("no UI bundle at")).size() == 1)
        << trace.lines().join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(controller.preferredContentSize(), qirkit::NSMakeSize(800, 600));
    // The view works without a bundle.
    ASSERT_NE(controller.quickWidget(), nullptr);
    // A queued start would run in this turn; the source stays empty even then.
    QCoreApplication::processEvents();
    EXPECT_TRUE(controller.quickWidget()->source().isEmpty());
}

TEST(EngineViewController, StopEndsTheBundleAndKeepsThePlugins) {
    TempUiBundle bundle(kProbeBundle);
    // Two controllers are needed to show that one call stops them all: the delegate is told of
    // neither.
    EngineViewController first(bundle.settings());
    EngineViewController second(bundle.settings());
    for (EngineViewController* c : {&first, &second}) {
        c->registrarForPlugin(QStringLiteral("Probe"))->publish(namedObject("p"));
        c->view();
    }
    ASSERT_TRUE(waitUntilReady(first));
    ASSERT_TRUE(waitUntilReady(second));
    // The engine's application delegate stops every bundle when the application ends.
    uiengine::EngineAppDelegate delegate;
    delegate.applicationWillTerminate(nullptr);
    for (EngineViewController* c : {&first, &second}) {
        // Only the QML root is gone: the widget, the registrar and its object can still be reached
        // after the stop.
        EXPECT_EQ(c->quickWidget()->rootObject(), nullptr);
        EXPECT_NE(c->registrarForPlugin(QStringLiteral("Probe"))->publishedObject(), nullptr);
    }
}

namespace {

// Records whether the engine's view was already gone when the plug-in object went.
class OrderProbe : public QObject {
public:
    // The probe keeps the addresses of the caller's variables, so these must outlive it; the test
    // declares them outside the controller's block.
    OrderProbe(QPointer<QQuickWidget>* view, bool* viewGoneFirst)
        : view_(view), viewGoneFirst_(viewGoneFirst) {}
    // Reads the pointer at the moment of destruction: null means that the widget went earlier.
    ~OrderProbe() override { *viewGoneFirst_ = view_->isNull(); }

private:
    QPointer<QQuickWidget>* view_;
    bool* viewGoneFirst_;
};

}  // namespace

TEST(EngineViewController, TheBundleGoesBeforeThePluginObjects) {
    TempUiBundle bundle(kProbeBundle);
    QPointer<QQuickWidget> view;
    // Starts as false, so the test also fails when the probe is never destroyed.
    bool viewGoneFirst = false;
    {
        EngineViewController controller(bundle.settings());
        view = controller.quickWidget();
        controller.registrarForPlugin(QStringLiteral("Probe"))
            ->publish(std::make_unique<OrderProbe>(&view, &viewGoneFirst));
        // The QML must be running when the block ends, so that the tear-down is that of a started
        // bundle.
        ASSERT_TRUE(waitUntilReady(controller));
    }
    EXPECT_TRUE(view.isNull());
    EXPECT_TRUE(viewGoneFirst);
}
