// The thirteen UI plug-ins, each registered through its own registration entry with a real
// engine view controller inside a real window, each asked for something real.
#include "shell/plugins/BundleInfoPlugin/BundleInfoPlugin.h"
#include "shell/plugins/FileSelectorPlugin/FileSelectorPlugin.h"
#include "shell/plugins/NetworkInfoPlugin/NetworkInfoPlugin.h"
#include "shell/plugins/PackageInfoPlugin/PackageInfoPlugin.h"
#include "shell/plugins/PathProviderPlugin/PathProviderPlugin.h"
#include "shell/plugins/PreferencesPlugin/PreferencesPlugin.h"
#include "shell/plugins/ScreenPlugin/ScreenPlugin.h"
#include "shell/plugins/SerialPortPlugin/SerialPortPlugin.h"
#include "shell/plugins/SqlitePlugin/SqlitePlugin.h"
#include "shell/plugins/UrlLauncherPlugin/UrlLauncherPlugin.h"
#include "shell/plugins/WindowClosePlugin/WindowClosePlugin.h"
#include "shell/plugins/WindowManagerPlugin/WindowManagerPlugin.h"
#include "shell/plugins/WindowSizePlugin/WindowSizePlugin.h"

#include "shell/platform/QirKit/QirKit.h"
#include "shell/engine/UIEngine/UIEngine.h"

#include "tests/shell/support/QtPrinters.h"
#include "tests/shell/support/TestFiles.h"

#include <gtest/gtest.h>

#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QScreen>
#include <QSerialPortInfo>
#include <QSignalSpy>
#include <QTest>
#include <QUrl>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>

using namespace qirkit;

namespace {

// Drives the plug-ins against a live window and compares their answers with what Qt, the file
// system or the operating system says directly. The fixture builds a controller and a window for
// each test, and install() passes a plug-in through its registration entry and returns the object
// it published. Some tests construct a plug-in directly instead, to give it a file of their own or
// to leave it without a window. Tests that depend on environment variables or application names
// change them through ScopedEnvironment before the plug-in is created, because those values are
// global to the process.
std::string str(const QString& s) {
    return s.toStdString();
}
// The path's bytes are read as UTF-8, which is what QString::fromStdString expects.
QString qstr(const std::filesystem::path& p) {
    return QString::fromStdString(p.string());
}

// Sets environment variables and the application's names for one test, and puts them back.
class ScopedEnvironment {
public:
    // Walks the saved values backwards so that a variable set twice ends at its first value. After
    // setting A and then B, the list holds the original and A; going backwards restores A and then
    // the original, while going forwards would leave A behind.
    ~ScopedEnvironment() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            // A variable that did not exist is removed again, since one set to an empty value is
            // not the same as an unset one.
            if (it->second.has_value()) {
                qputenv(it->first.constData(), *it->second);
            } else {
                qunsetenv(it->first.constData());
            }
        }
        // The names are written back whether or not the test changed them, so tests can call the
        // Qt setters directly.
        QCoreApplication::setApplicationName(appName_);
        QGuiApplication::setApplicationDisplayName(displayName_);
        QCoreApplication::setApplicationVersion(version_);
        QCoreApplication::setOrganizationName(organization_);
        QCoreApplication::setOrganizationDomain(domain_);
    }
    // Records the current value before overwriting it, with nullopt standing for a variable that
    // was not set.
    void set(const char* name, const QString& value) {
        saved_.emplace_back(QByteArray(name), qEnvironmentVariableIsSet(name)
                                                  ? std::optional<QByteArray>(qgetenv(name))
                                                  : std::nullopt);
        qputenv(name, value.toLocal8Bit());
    }
    // Points the user's data, cache and configuration directories below one test directory, so
    // paths derived from them stay out of the real home.
    void userDirectories(const std::filesystem::path& home) {
        set("XDG_DATA_HOME", qstr(home / "data"));
        set("XDG_CACHE_HOME", qstr(home / "cache"));
        set("XDG_CONFIG_HOME", qstr(home / "config"));
    }

private:
    // One entry for each call of set(), in call order; the destructor relies on that order.
    std::vector<std::pair<QByteArray, std::optional<QByteArray>>> saved_;
    // These initialisers read the names when the object is constructed, so it must be declared
    // before the test's first change to them.
    QString appName_ = QCoreApplication::applicationName();
    QString displayName_ = QGuiApplication::applicationDisplayName();
    QString version_ = QCoreApplication::applicationVersion();
    QString organization_ = QCoreApplication::organizationName();
    QString domain_ = QCoreApplication::organizationDomain();
};

// Gives each test a visible window with a 640 x 480 content area and the engine's controller as
// its content. GoogleTest creates a new fixture object for each test, so registrations do not
// carry over from one test to the next.
class PluginTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The bundle is written before the controller is given its path, with a single empty item
        // as its interface.
        shelltest::writeFile(uiBundle_.path() / "main.qml", "import QtQuick\nItem {}\n");
        uiengine::EngineSettings settings;
        settings.bundlePath = qstr(uiBundle_.path());
        controller_ = std::make_shared<uiengine::EngineViewController>(settings);
        window_ = std::make_unique<NSWindow>(
            NSMakeRect(50, 60, 640, 480),
            NSWindowStyleMaskTitled | NSWindowStyleMaskClosable | NSWindowStyleMaskResizable,
            NSBackingStoreBuffered, true);
        window_->setContentViewController(controller_);
        // Taking a controller resizes the window to the engine's view, so the size is set again
        // afterwards. Tests such as the one for WindowSizePlugin start from exactly 640 x 480.
        window_->setContentSize(NSMakeSize(640, 480));
        window_->makeKeyAndOrderFront();
    }
    void TearDown() override {
        controller_.reset();
        window_.reset();
    }

    // Registers a plug-in through its registration entry, under its class name.
    template <class Plugin>
    Plugin* install() {
        // The key comes from the meta-object. A plug-in without Q_OBJECT would inherit its base's
        // meta-object and be registered under the base's name.
        uiengine::PluginRegistrar* registrar = controller_->registrarForPlugin(
            QString::fromLatin1(Plugin::staticMetaObject.className()));
        Plugin::registerWithRegistrar(registrar);
        // Gives null when nothing was published or the object is of another class, which is why
        // tests check the pointer.
        return qobject_cast<Plugin*>(registrar->publishedObject());
    }
    QWidget* widget() const { return window_->widget(); }

    // Declared first and so destroyed last: the bundle's directory outlives the controller that
    // was given its path.
    shelltest::TempDir uiBundle_;
    std::shared_ptr<uiengine::EngineViewController> controller_;
    std::unique_ptr<NSWindow> window_;
};

}  // namespace

TEST_F(PluginTest, EachRegistersOnceUnderItsClassName) {
    install<WindowSizePlugin>();
    install<FileSelectorPlugin>();
    install<SerialPortPlugin>();
    install<WindowClosePlugin>();
    install<NetworkInfoPlugin>();
    install<PackageInfoPlugin>();
    install<BundleInfoPlugin>();
    install<PathProviderPlugin>();
    install<ScreenPlugin>();
    install<PreferencesPlugin>();
    install<SqlitePlugin>();
    install<UrlLauncherPlugin>();
    install<WindowManagerPlugin>();
    const QStringList keys = controller_->pluginKeys();
    // Matches the thirteen install calls above; a new plug-in needs both a call and a new count.
    ASSERT_EQ(keys.size(), 13);
    for (const QString& key : keys) {
        QObject* object = controller_->registrarForPlugin(key)->publishedObject();
        ASSERT_NE(object, nullptr) << str(key);
        EXPECT_EQ(QString::fromLatin1(object->metaObject()->className()), key);
    }
}

TEST_F(PluginTest, WindowSizeReportsAndChangesTheWindow) {
    auto* plugin = install<WindowSizePlugin>();
    ASSERT_NE(plugin, nullptr);
    // These are the values SetUp left, and the two rectangles are compared with the widget itself:
    // one without and one with the window decorations.
    EXPECT_EQ(plugin->contentSize(), QSize(640, 480));
    EXPECT_EQ(plugin->contentRect(), widget()->geometry());
    EXPECT_EQ(plugin->frame(), widget()->frameGeometry());
    QSignalSpy changed(plugin, &WindowSizePlugin::geometryChanged);
    EXPECT_TRUE(plugin->setContentSize(500, 300));
    EXPECT_EQ(widget()->size(), QSize(500, 300));
    // At least one signal, not exactly one, as a single resize may be reported more than once.
    EXPECT_GE(changed.count(), 1);
    // A width of zero is refused, and the call says so by returning false.
    EXPECT_FALSE(plugin->setContentSize(0, 300));
    // setFrame takes the outer rectangle, so the check uses frameGeometry and not the content
    // size.
    EXPECT_TRUE(plugin->setFrame(10, 20, 700, 500));
    EXPECT_EQ(widget()->frameGeometry(), QRect(10, 20, 700, 500));
    // The limits lie on either side of the current 700 x 500, so setting them does not force
    // another resize.
    EXPECT_TRUE(plugin->setMinimumSize(200, 100));
    EXPECT_TRUE(plugin->setMaximumSize(900, 700));
    EXPECT_EQ(plugin->minimumSize(), QSize(200, 100));
    EXPECT_EQ(widget()->maximumSize(), QSize(900, 700));
}

TEST_F(PluginTest, FileSelectorReportsTheChosenFiles) {
    auto* plugin = install<FileSelectorPlugin>();
    ASSERT_NE(plugin, nullptr);
    shelltest::TempDir dir;
    shelltest::writeFile(dir.path() / "notes.txt", "hello");
    const QString file = qstr(dir.path() / "notes.txt");
    QSignalSpy finished(plugin, &FileSelectorPlugin::finished);

    // The call returns a request number while the dialog is still open; the chosen paths come
    // later through finished, carrying the same number.
    const int first = plugin->openFile(QStringLiteral("Pick"), {QStringLiteral("Text (*.txt)")});
    auto* dialog = widget()->findChild<QFileDialog*>(QStringLiteral("FileSelectorPlugin.dialog"));
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_EQ(dialog->windowModality(), Qt::WindowModal);
    EXPECT_EQ(dialog->fileMode(), QFileDialog::ExistingFile);
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Pick"));
    dialog->setDirectory(qstr(dir.path()));
    // The file has to exist, because a dialog in ExistingFile mode does not accept a missing one.
    dialog->selectFile(file);
    // QFileDialog makes accept() protected, while it is public in QDialog. The call is virtual, so
    // QFileDialog's own version still runs through the cast.
    static_cast<QDialog*>(dialog)->accept();
    ASSERT_EQ(finished.count(), 1);
    EXPECT_EQ(finished[0][0].toInt(), first);
    EXPECT_EQ(finished[0][1].toStringList(), QStringList{file});

    // A cancelled dialog reports no paths, under its own request number.
    const int second = plugin->chooseDirectory(QStringLiteral("Folder"));
    EXPECT_NE(second, first);
    QCoreApplication::processEvents();
    // The first dialog may still be a child of the window under the same object name, so the
    // second is picked by being visible and not by its name.
    dialog = nullptr;
    for (auto* d : widget()->findChildren<QFileDialog*>()) {
        if (d->isVisible()) {
            dialog = d;
        }
    }
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->fileMode(), QFileDialog::Directory);
    // Cancelling still emits finished, so a caller waiting on this request number gets an answer;
    // the empty list is what marks it as cancelled.
    dialog->reject();
    ASSERT_EQ(finished.count(), 2);
    EXPECT_EQ(finished[1][0].toInt(), second);
    EXPECT_TRUE(finished[1][1].toStringList().isEmpty());
}

TEST_F(PluginTest, FileSelectorSavesUnderTheSuggestedName) {
    auto* plugin = install<FileSelectorPlugin>();
    shelltest::TempDir dir;
    QSignalSpy finished(plugin, &FileSelectorPlugin::finished);
    // The suggested path supplies both the directory and the file name. No such file exists yet,
    // so accepting raises no question about overwriting.
    plugin->saveFile(QStringLiteral("Save"), qstr(dir.path() / "report.csv"));
    auto* dialog = widget()->findChild<QFileDialog*>(QStringLiteral("FileSelectorPlugin.dialog"));
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->acceptMode(), QFileDialog::AcceptSave);
    static_cast<QDialog*>(dialog)->accept();
    ASSERT_EQ(finished.count(), 1);
    EXPECT_EQ(finished[0][1].toStringList(), QStringList{qstr(dir.path() / "report.csv")});
}

namespace {

// A pseudo-terminal pair: the plug-in opens the terminal side, the test plays the device.
struct PseudoTerminal {
    // Stays -1 when no terminal could be opened, and the destructor then has nothing to close.
    int master = -1;
    QString slavePath;
    PseudoTerminal() {
        // O_NOCTTY keeps the new terminal from becoming the controlling terminal of the test
        // process.
        master = posix_openpt(O_RDWR | O_NOCTTY);
        // The other side can be opened only after grantpt and unlockpt. If a step fails, slavePath
        // stays empty, and the test checks for that before it goes on.
        if (master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0) {
            slavePath = QString::fromLocal8Bit(ptsname(master));
            // Without O_NONBLOCK a read with nothing to fetch would stop the test's thread, and
            // with it the event loop that the plug-in's port needs in order to send.
            fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
        }
    }
    ~PseudoTerminal() {
        if (master >= 0) {
            close(master);
        }
    }
    // Returns at most 256 bytes for each call, and an empty array both when nothing has arrived
    // yet and when the read fails. Callers therefore poll and collect.
    QByteArray readAvailable() const {
        char buffer[256];
        const ssize_t n = read(master, buffer, sizeof buffer);
        return n > 0 ? QByteArray(buffer, static_cast<int>(n)) : QByteArray();
    }
};

}  // namespace

TEST_F(PluginTest, SerialPortTalksToADevice) {
    auto* plugin = install<SerialPortPlugin>();
    ASSERT_NE(plugin, nullptr);
    PseudoTerminal device;
    ASSERT_FALSE(device.slavePath.isEmpty());
    ASSERT_TRUE(plugin->open(device.slavePath, 115200)) << str(plugin->errorString());
    EXPECT_TRUE(plugin->isOpen());

    // The result is the number of bytes accepted, 4 for "ping"; they reach the device later, while
    // events are processed.
    EXPECT_EQ(plugin->write(QStringLiteral("ping")), 4);
    QByteArray fromPlugin;
    // qWaitFor keeps the event loop running between checks. The bytes may come in pieces, for
    // example "pi" and then "ng", so they are appended until the whole word is there.
    EXPECT_TRUE(QTest::qWaitFor([&] {
        fromPlugin += device.readAvailable();
        return fromPlugin == "ping";
    }));
    EXPECT_EQ(fromPlugin, QByteArray("ping"));

    QString fromDevice;
    // Connected before the device writes, so no part of the text is missed; pieces are joined here
    // as well.
    QObject::connect(plugin, &SerialPortPlugin::received, plugin,
                     [&](const QString& text) { fromDevice += text; });
    // Plays the device by writing straight to the master side, past the plug-in.
    ASSERT_EQ(write(device.master, "pong", 4), 4);
    EXPECT_TRUE(QTest::qWaitFor([&] { return fromDevice == QStringLiteral("pong"); }));
    EXPECT_EQ(fromDevice, QStringLiteral("pong"));

    // The spy is created after the port was opened, so the one signal it counts comes from
    // close().
    QSignalSpy openChanged(plugin, &SerialPortPlugin::openChanged);
    plugin->close();
    EXPECT_FALSE(plugin->isOpen());
    EXPECT_EQ(openChanged.count(), 1);
}

TEST_F(PluginTest, SerialPortReportsFailures) {
    auto* plugin = install<SerialPortPlugin>();
    EXPECT_FALSE(plugin->open(QStringLiteral("/dev/qir-no-such-port"), 9600));
    EXPECT_FALSE(plugin->errorString().isEmpty());
    // -1 marks a failed write, as opposed to 0 bytes written. The error text now describes this
    // call and no longer the failed open before it.
    EXPECT_EQ(plugin->write(QStringLiteral("x")), -1);
    EXPECT_EQ(plugin->errorString(), QStringLiteral("no port is open"));
    // The listing is the system's own.
    const QVariantList ports = plugin->availablePorts();
    // A machine without serial ports gives two empty lists, and the loop then checks nothing.
    ASSERT_EQ(ports.size(), QSerialPortInfo::availablePorts().size());
    for (const QVariant& port : ports) {
        const QVariantMap map = port.toMap();
        EXPECT_FALSE(map.value(QStringLiteral("portName")).toString().isEmpty());
        EXPECT_TRUE(map.value(QStringLiteral("systemLocation")).toString().startsWith("/dev/"));
    }
}

TEST_F(PluginTest, WindowCloseHoldsTheCloseWhileIntercepting) {
    auto* plugin = install<WindowClosePlugin>();
    ASSERT_NE(plugin, nullptr);
    QSignalSpy requested(plugin, &WindowClosePlugin::closeRequested);
    EXPECT_FALSE(plugin->interceptClose());
    plugin->setInterceptClose(true);
    // QWidget::close() returns false when the close event was ignored, which is how the held close
    // shows itself to the caller.
    EXPECT_FALSE(widget()->close());
    EXPECT_TRUE(widget()->isVisible());
    EXPECT_EQ(requested.count(), 1);
    // confirmClose closes the window although interception is still on, and without asking again:
    // the signal count stays at 1.
    EXPECT_TRUE(plugin->confirmClose());
    EXPECT_FALSE(widget()->isVisible());
    EXPECT_EQ(requested.count(), 1);
}

TEST_F(PluginTest, WindowCloseLetsTheCloseThroughWhenNotIntercepting) {
    auto* plugin = install<WindowClosePlugin>();
    QSignalSpy requested(plugin, &WindowClosePlugin::closeRequested);
    // Interception is off until it is asked for, so registering the plug-in alone does not change
    // how the window closes.
    EXPECT_TRUE(widget()->close());
    EXPECT_FALSE(widget()->isVisible());
    EXPECT_EQ(requested.count(), 0);
}

TEST_F(PluginTest, NetworkInfoListsTheLoopbackInterface) {
    auto* plugin = install<NetworkInfoPlugin>();
    ASSERT_NE(plugin, nullptr);
    char host[256] = {};
    // One byte less than the buffer is offered, so the zero-filled array stays terminated even if
    // the name fills that space.
    ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
    EXPECT_EQ(plugin->hostName(), QString::fromLocal8Bit(host));
    bool loopbackFound = false;
    for (const QVariant& nic : plugin->interfaces()) {
        const QVariantMap map = nic.toMap();
        // Only entries flagged as loopback are examined, since the other interfaces differ from
        // machine to machine.
        if (!map.value(QStringLiteral("loopback")).toBool()) {
            continue;
        }
        EXPECT_TRUE(map.value(QStringLiteral("up")).toBool());
        for (const QVariant& address : map.value(QStringLiteral("addresses")).toList()) {
            const QVariantMap a = address.toMap();
            if (a.value(QStringLiteral("ip")).toString() == QLatin1String("127.0.0.1")) {
                // Records that the address was met at all. Without it the checks below could be
                // skipped unnoticed if the list held no such entry.
                loopbackFound = true;
                EXPECT_EQ(a.value(QStringLiteral("prefixLength")).toInt(), 8);
                EXPECT_EQ(a.value(QStringLiteral("protocol")).toString(), QStringLiteral("IPv4"));
            }
        }
    }
    EXPECT_TRUE(loopbackFound);
    EXPECT_FALSE(plugin->externalAddresses().contains(QStringLiteral("127.0.0.1")));
}

// An organisation domain and the package name expected from it when the application is called
// Shop.
struct PackageCase {
    const char* domain;
    const char* packageName;
};

// Combines the plug-in fixture with a parameter, so each case gets its own window and controller.
class PackageInfoNames : public PluginTest, public ::testing::WithParamInterface<PackageCase> {};

TEST_P(PackageInfoNames, ReportTheRunningApplication) {
    // Must come before the setters below, as it remembers the names in force when it is
    // constructed.
    ScopedEnvironment scope;
    QCoreApplication::setApplicationName(QStringLiteral("Shop"));
    QGuiApplication::setApplicationDisplayName(QStringLiteral("Shop Deluxe"));
    QCoreApplication::setApplicationVersion(QStringLiteral("3.2.1"));
    QCoreApplication::setOrganizationName(QStringLiteral("Acme"));
    QCoreApplication::setOrganizationDomain(QString::fromLatin1(GetParam().domain));
    auto* plugin = install<PackageInfoPlugin>();
    ASSERT_NE(plugin, nullptr);
    EXPECT_EQ(plugin->appName(), QStringLiteral("Shop"));
    EXPECT_EQ(plugin->displayName(), QStringLiteral("Shop Deluxe"));
    EXPECT_EQ(plugin->version(), QStringLiteral("3.2.1"));
    EXPECT_EQ(plugin->organizationName(), QStringLiteral("Acme"));
    EXPECT_EQ(plugin->packageName(), QString::fromLatin1(GetParam().packageName));
    // The path is that of the running process, so its file name is this test's own executable;
    // renaming the test target means changing this string.
    EXPECT_EQ(QFileInfo(plugin->executablePath()).fileName(), QStringLiteral("shell_test_Plugins"));
    EXPECT_EQ(plugin->processId(), static_cast<qint64>(getpid()));
    // The map from info() has to agree with the single getters.
    EXPECT_EQ(plugin->info().value(QStringLiteral("packageName")).toString(),
              plugin->packageName());
}

// The domain's labels are reversed and the application name is appended: shop.acme.example becomes
// example.acme.shop, and with Shop it is example.acme.shop.Shop.
INSTANTIATE_TEST_SUITE_P(
    Cases, PackageInfoNames,
    ::testing::Values(PackageCase{"shop.acme.example", "example.acme.shop.Shop"},
                      PackageCase{"acme.org", "org.acme.Shop"}, PackageCase{"", "Shop"}));

TEST_F(PluginTest, BundleInfoReadsTheBundlesMetadata) {
    shelltest::TempDir dir;
    const auto info = dir.path() / "Shop" / "Resources" / "Info.ini";
    shelltest::writeFile(info,
                         "[Bundle]\nName=Shop\nIdentifier=org.acme.Shop\nVersion=3.2\nBuild=99\n");
    // Built without a registrar and with an explicit path, so the metadata comes from the test's
    // file and not from the running program's location.
    BundleInfoPlugin plugin(nullptr, qstr(info));
    EXPECT_TRUE(plugin.found());
    EXPECT_EQ(plugin.identifier(), QStringLiteral("org.acme.Shop"));
    EXPECT_EQ(plugin.name(), QStringLiteral("Shop"));
    EXPECT_EQ(plugin.version(), QStringLiteral("3.2"));
    EXPECT_EQ(plugin.build(), QStringLiteral("99"));
    // One entry for each key in the file: Name, Identifier, Version and Build.
    EXPECT_EQ(plugin.info().size(), 4);

    // Registered, it reads the bundle of the running executable, which this test is not in.
    auto* registered = install<BundleInfoPlugin>();
    ASSERT_NE(registered, nullptr);
    EXPECT_EQ(registered->infoPath(), BundleInfoPlugin::defaultInfoPath());
    // The default is found from the executable's directory, one level up and then into Resources.
    // cleanPath resolves the two dots, so /a/bin gives /a/Resources/Info.ini.
    EXPECT_EQ(registered->infoPath(), QDir::cleanPath(QCoreApplication::applicationDirPath() +
                                                      QStringLiteral("/../Resources/Info.ini")));
    // A missing file is not an error: the plug-in still registers, reports that nothing was found
    // and answers with empty strings.
    EXPECT_FALSE(registered->found());
    EXPECT_EQ(registered->identifier(), QString());
}

TEST_F(PluginTest, PathProviderGivesTheStandardDirectories) {
    shelltest::TempDir home;
    // Declared after the directory and so destroyed before it: the variables stop pointing there
    // before home goes away.
    ScopedEnvironment scope;
    scope.userDirectories(home.path());
    // The organisation and application names become the last two parts of the application's
    // directories, so they are set before a path is asked for.
    QCoreApplication::setOrganizationName(QStringLiteral("QIRTest"));
    QCoreApplication::setApplicationName(QStringLiteral("PathTest"));
    auto* plugin = install<PathProviderPlugin>();
    ASSERT_NE(plugin, nullptr);
    EXPECT_EQ(plugin->path(QStringLiteral("temporary")), QDir::tempPath());
    EXPECT_EQ(plugin->path(QStringLiteral("home")), QDir::homePath());
    const struct {
        const char* kind;
        std::filesystem::path expected;
    } appDirs[] = {
        {"applicationSupport", home.path() / "data" / "QIRTest" / "PathTest"},
        {"applicationCache", home.path() / "cache" / "QIRTest" / "PathTest"},
        {"applicationConfig", home.path() / "config" / "QIRTest" / "PathTest"},
    };
    for (const auto& dir : appDirs) {
        EXPECT_EQ(plugin->path(QString::fromLatin1(dir.kind)), qstr(dir.expected)) << dir.kind;
        // The test does not create these directories itself, so asking for a path has to leave the
        // directory in place.
        EXPECT_TRUE(std::filesystem::is_directory(dir.expected)) << dir.kind;
    }
    // An unknown kind gives an empty string, which callers can tell from a real path.
    EXPECT_EQ(plugin->path(QStringLiteral("nonsense")), QString());
    const QVariantMap all = plugin->paths();
    // paths() must have an entry for each kind that kinds() lists, so the two have to grow
    // together.
    EXPECT_EQ(QStringList(all.keys()).size(), PathProviderPlugin::kinds().size());
    EXPECT_EQ(all.value(QStringLiteral("temporary")).toString(), QDir::tempPath());
}

TEST_F(PluginTest, ScreenReportsTheOffscreenScreen) {
    auto* plugin = install<ScreenPlugin>();
    ASSERT_NE(plugin, nullptr);
    // Qt's offscreen platform has one 800 x 800 screen.
    const QVariantMap primary = plugin->primaryScreen();
    EXPECT_EQ(primary.value(QStringLiteral("size")).toSize(), QSize(800, 800));
    EXPECT_EQ(primary.value(QStringLiteral("geometry")).toRect(), QRect(0, 0, 800, 800));
    EXPECT_TRUE(primary.value(QStringLiteral("primary")).toBool());
    EXPECT_EQ(plugin->screens().size(), 1);
    // The window is on the only screen there is, so both maps must name the same one.
    EXPECT_EQ(plugin->windowScreen().value(QStringLiteral("name")),
              primary.value(QStringLiteral("name")));
}

TEST_F(PluginTest, PreferencesSurviveANewStore) {
    shelltest::TempDir dir;
    const QString file = qstr(dir.path() / "prefs.ini");
    {
        // The inner block ends the first store before the second one opens, so what the second
        // reads can come only from the file.
        PreferencesPlugin first(nullptr, file);
        QSignalSpy changed(&first, &PreferencesPlugin::changed);
        EXPECT_TRUE(first.setValue(QStringLiteral("launchCount"), 3));
        EXPECT_TRUE(first.setValue(QStringLiteral("user/name"), QStringLiteral("Ada")));
        // An empty key is refused and emits no signal, which is why three calls give only two
        // changes.
        EXPECT_FALSE(first.setValue(QString(), 1));
        EXPECT_EQ(changed.count(), 2);
        // Written at once, not only when the store goes.
        EXPECT_NE(shelltest::readFile(dir.path() / "prefs.ini").find("launchCount=3"),
                  std::string::npos);
    }
    PreferencesPlugin second(nullptr, file);
    EXPECT_EQ(second.value(QStringLiteral("launchCount")).toInt(), 3);
    EXPECT_EQ(second.value(QStringLiteral("user/name")).toString(), QStringLiteral("Ada"));
    // The second argument is returned for a key that is not stored; it does not add the key, as
    // the count below still shows 2.
    EXPECT_EQ(second.value(QStringLiteral("missing"), 7).toInt(), 7);
    // "user/name" counts as one full key, although the slash makes QSettings treat "user" as a
    // group.
    EXPECT_EQ(second.keys().size(), 2);
    EXPECT_TRUE(second.remove(QStringLiteral("launchCount")));
    // remove() reports whether there was something to remove, so repeating it gives false.
    EXPECT_FALSE(second.remove(QStringLiteral("launchCount")));
    EXPECT_FALSE(second.contains(QStringLiteral("launchCount")));
    EXPECT_TRUE(second.clear());
    EXPECT_TRUE(second.keys().isEmpty());
}

TEST_F(PluginTest, PreferencesUseTheApplicationsOwnStore) {
    shelltest::TempDir home;
    ScopedEnvironment scope;
    // QSettings reads XDG_CONFIG_HOME once per process; point its user store here instead.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, qstr(home.path() / "config"));
    QCoreApplication::setOrganizationName(QStringLiteral("QIRTest"));
    QCoreApplication::setApplicationName(QStringLiteral("PrefsTest"));
    auto* plugin = install<PreferencesPlugin>();
    ASSERT_NE(plugin, nullptr);
    // On Unix, QSettings' native format uses a directory named after the organisation and a .conf
    // file named after the application.
    EXPECT_EQ(plugin->storagePath(), qstr(home.path() / "config" / "QIRTest" / "PrefsTest.conf"));
    EXPECT_TRUE(plugin->setValue(QStringLiteral("k"), QStringLiteral("v")));
    EXPECT_TRUE(std::filesystem::exists(home.path() / "config" / "QIRTest" / "PrefsTest.conf"));
}

TEST_F(PluginTest, SqliteRunsStatementsWithBoundValues) {
    auto* plugin = install<SqlitePlugin>();
    ASSERT_NE(plugin, nullptr);
    // With no database open a statement fails with -1, the same result as for an SQL error, and
    // lastError() tells the cases apart.
    EXPECT_EQ(plugin->execute(QStringLiteral("SELECT 1")), -1);
    EXPECT_EQ(plugin->lastError(), QStringLiteral("no database is open"));
    ASSERT_TRUE(plugin->open(QStringLiteral(":memory:"))) << str(plugin->lastError());
    // execute() returns the number of rows changed: 0 for creating a table and 1 for each single
    // insert below.
    EXPECT_EQ(plugin->execute(
                  QStringLiteral("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT, n INT)")),
              0);
    // The quote would end an SQL literal if the text were pasted into the statement. Passed as a
    // bound value it stays plain data: it is read back unchanged, and the table is still there for
    // the later count.
    const QString tricky = QStringLiteral("O'Brien'); DROP TABLE t; --");
    EXPECT_EQ(plugin->execute(QStringLiteral("INSERT INTO t (name, n) VALUES (?, ?)"), {tricky, 7}),
              1);
    // In SQLite an INTEGER PRIMARY KEY column left out of an insert is filled in automatically,
    // starting at 1 in an empty table.
    EXPECT_EQ(plugin->lastInsertId().toInt(), 1);
    EXPECT_EQ(plugin->execute(QStringLiteral("INSERT INTO t (name, n) VALUES (?, ?)"),
                              {QStringLiteral("b"), 8}),
              1);
    // The bound 7 matches only the first row, as the second has n = 8.
    const QVariantList rows =
        plugin->query(QStringLiteral("SELECT id, name, n FROM t WHERE n = ?"), {7});
    ASSERT_EQ(rows.size(), 1);
    const QVariantMap row = rows[0].toMap();
    EXPECT_EQ(row.value(QStringLiteral("id")).toInt(), 1);
    EXPECT_EQ(row.value(QStringLiteral("name")).toString(), tricky);
    // Each row is a map keyed by column name, so the alias c is needed to reach the count.
    EXPECT_EQ(plugin->query(QStringLiteral("SELECT COUNT(*) AS c FROM t"))[0].toMap()["c"].toInt(),
              2);

    EXPECT_EQ(plugin->execute(QStringLiteral("INSERT INTO nope VALUES (1)")), -1);
    EXPECT_FALSE(plugin->lastError().isEmpty());
    // A failed query gives an empty list, just as a query without matches does; lastError() is
    // what shows the failure.
    EXPECT_TRUE(plugin->query(QStringLiteral("SELEKT")).isEmpty());
    EXPECT_FALSE(plugin->lastError().isEmpty());
}

TEST_F(PluginTest, SqliteKeepsRowsInItsFile) {
    shelltest::TempDir dir;
    const QString file = qstr(dir.path() / "keep.sqlite");
    {
        // The writer is destroyed at the end of this block, so the reader works from the file and
        // not from a connection still open.
        SqlitePlugin writer;
        ASSERT_TRUE(writer.open(file));
        EXPECT_EQ(writer.databasePath(), file);
        writer.execute(QStringLiteral("CREATE TABLE visits (at TEXT)"));
        writer.execute(QStringLiteral("INSERT INTO visits VALUES (?)"), {QStringLiteral("now")});
    }
    SqlitePlugin reader;
    ASSERT_TRUE(reader.open(file));
    const QVariantList rows = reader.query(QStringLiteral("SELECT at FROM visits"));
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(rows[0].toMap().value(QStringLiteral("at")).toString(), QStringLiteral("now"));
    // Created after open(), so it counts only the signal from close().
    QSignalSpy openChanged(&reader, &SqlitePlugin::openChanged);
    reader.close();
    EXPECT_FALSE(reader.isOpen());
    EXPECT_EQ(openChanged.count(), 1);
}

TEST_F(PluginTest, SqliteNamesStayInsideTheDataDirectory) {
    shelltest::TempDir home;
    ScopedEnvironment scope;
    // Has to come before open(), since a bare name is resolved against the data directory.
    scope.userDirectories(home.path());
    QCoreApplication::setOrganizationName(QStringLiteral("QIRTest"));
    QCoreApplication::setApplicationName(QStringLiteral("SqlTest"));
    SqlitePlugin plugin;
    // A name that is not an absolute path must be one plain file name. Even "relative/../x", which
    // would resolve to x inside the directory, is refused because it contains separators.
    for (const char* bad : {"", "..", "../escape", "sub/dir.sqlite", "relative/../x"}) {
        EXPECT_FALSE(plugin.open(QString::fromLatin1(bad))) << bad;
        EXPECT_TRUE(plugin.lastError().startsWith(QStringLiteral("bad database name"))) << bad;
    }
    // A bare name gets the suffix .sqlite and is placed in the application's data directory, so
    // "notes" becomes notes.sqlite there.
    ASSERT_TRUE(plugin.open(QStringLiteral("notes")));
    EXPECT_EQ(plugin.databasePath(),
              qstr(home.path() / "data" / "QIRTest" / "SqlTest" / "notes.sqlite"));
    plugin.execute(QStringLiteral("CREATE TABLE t (x)"));
    EXPECT_TRUE(
        std::filesystem::exists(home.path() / "data" / "QIRTest" / "SqlTest" / "notes.sqlite"));
}

namespace {

// Stands in for the desktop and keeps the URLs it is handed. It has to be a QObject, as
// QDesktopServices calls handlers as slots; being declared in a .cpp file, it also needs the moc
// include at the end.
class UrlSink : public QObject {
    Q_OBJECT
public:
    QList<QUrl> urls;
public slots:
    // Looked up by name at run time: renaming it means changing the string given to setUrlHandler,
    // which the compiler does not check.
    void handle(const QUrl& url) { urls << url; }
};

}  // namespace

TEST_F(PluginTest, UrlLauncherHandsTheUrlToTheDesktop) {
    auto* plugin = install<UrlLauncherPlugin>();
    ASSERT_NE(plugin, nullptr);
    UrlSink sink;
    // Takes over one scheme within this process, so launching such a URL ends in the sink and
    // starts no outside program.
    QDesktopServices::setUrlHandler(QStringLiteral("qirtest"), &sink, "handle");
    EXPECT_TRUE(plugin->launch(QStringLiteral("qirtest://open/this?x=1")));
    EXPECT_FALSE(plugin->launch(QStringLiteral("no scheme at all")));
    // The handler is removed before the sink goes out of scope, and before the ASSERT below, which
    // could leave the test early.
    QDesktopServices::unsetUrlHandler(QStringLiteral("qirtest"));
    // One entry only: the text without a scheme was refused and did not reach the handler.
    ASSERT_EQ(sink.urls.size(), 1);
    EXPECT_EQ(sink.urls[0], QUrl(QStringLiteral("qirtest://open/this?x=1")));
}

TEST_F(PluginTest, UrlLauncherAcceptsOnlyAbsoluteUrls) {
    auto* plugin = install<UrlLauncherPlugin>();
    // canLaunch() only judges the text, so real-looking addresses can be used without opening
    // them. A relative path fails for lack of a scheme, and the last entry fails because a host
    // name cannot contain a space.
    const struct {
        const char* url;
        bool ok;
    } cases[] = {
        {"https://example.org/", true},
        {"mailto:ada@example.org", true},
        {"file:///tmp", true},
        {"relative/path", false},
        {"", false},
        {"http://exa mple.org/", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(plugin->canLaunch(QString::fromLatin1(c.url)), c.ok) << c.url;
    }
}

TEST_F(PluginTest, WindowManagerChangesTheWindow) {
    auto* plugin = install<WindowManagerPlugin>();
    ASSERT_NE(plugin, nullptr);
    QSignalSpy changed(plugin, &WindowManagerPlugin::stateChanged);
    plugin->setTitle(QStringLiteral("Hello"));
    EXPECT_EQ(widget()->windowTitle(), QStringLiteral("Hello"));
    EXPECT_EQ(plugin->title(), QStringLiteral("Hello"));
    // A lower bound, since one change of title may be announced more than once.
    EXPECT_GE(changed.count(), 1);
    EXPECT_TRUE(plugin->isVisible());

    plugin->setAlwaysOnTop(true);
    EXPECT_TRUE(widget()->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_TRUE(plugin->isAlwaysOnTop());
    // Qt hides a widget when its window flags change, so the plug-in has to show the window again
    // after switching this hint.
    EXPECT_TRUE(widget()->isVisible());
    plugin->setAlwaysOnTop(false);
    EXPECT_FALSE(plugin->isAlwaysOnTop());

    plugin->minimize();
    EXPECT_TRUE(plugin->isMinimized());
    plugin->restore();
    EXPECT_FALSE(plugin->isMinimized());
    plugin->maximize();
    EXPECT_TRUE(plugin->isMaximized());
    // Back to the normal state first, so the full-screen check does not start from a maximised
    // window.
    plugin->restore();
    plugin->setFullScreen(true);
    EXPECT_TRUE(plugin->isFullScreen());
    plugin->setFullScreen(false);
    EXPECT_FALSE(plugin->isFullScreen());

    plugin->setTitle(QStringLiteral("Centred"));
    // Small enough to fit on the 800 x 800 offscreen screen, so there is room to centre it.
    widget()->resize(400, 300);
    plugin->center();
    const QPoint centre = widget()->frameGeometry().center();
    const QPoint screenCentre = widget()->screen()->availableGeometry().center();
    // Integer centres can be off by a pixel in each direction, and the Manhattan length adds both,
    // which allows 2.
    EXPECT_LE((centre - screenCentre).manhattanLength(), 2);

    plugin->hide();
    EXPECT_FALSE(plugin->isVisible());
    plugin->show();
    EXPECT_TRUE(plugin->isVisible());
    // Succeeds because no WindowClosePlugin is holding closes in this test.
    EXPECT_TRUE(plugin->close());
    EXPECT_FALSE(widget()->isVisible());
}

TEST_F(PluginTest, WindowManagerCloseCanBeIntercepted) {
    auto* closer = install<WindowClosePlugin>();
    auto* manager = install<WindowManagerPlugin>();
    closer->setInterceptClose(true);
    // The manager's close has to pass through the same close event as the user's, otherwise the
    // other plug-in could not stop it. The refusal comes back as false.
    EXPECT_FALSE(manager->close());
    EXPECT_TRUE(widget()->isVisible());
}

TEST(PluginsWithoutWindow, AnswerEmptyInsteadOfFailing) {
    uiengine::EngineSettings settings;
    settings.bundlePath = QStringLiteral("/nonexistent");
    // A local controller that is not given to a window, unlike the one in the fixture; it is
    // declared first, so it outlives the plug-ins below.
    uiengine::EngineViewController controller(settings);
    // The view is not loaded: the plug-ins have no window.
    auto registrar = [&](const char* key) {
        // Each plug-in gets a registrar under its own key but is constructed directly, so the test
        // holds it as a local and does not go through the registration entry.
        return controller.registrarForPlugin(QString::fromLatin1(key));
    };
    WindowSizePlugin size(registrar("WindowSizePlugin"));
    // A default QSize is invalid, with -1 for both sides, so "no window" cannot be mistaken for a
    // window of size zero.
    EXPECT_EQ(size.contentSize(), QSize());
    EXPECT_FALSE(size.setContentSize(10, 10));
    WindowManagerPlugin manager(registrar("WindowManagerPlugin"));
    EXPECT_FALSE(manager.close());
    EXPECT_EQ(manager.title(), QString());
    WindowClosePlugin closer(registrar("WindowClosePlugin"));
    EXPECT_FALSE(closer.confirmClose());
    ScreenPlugin screen(registrar("ScreenPlugin"));
    // Without a window there is no screen to derive from it, so the primary screen is the answer.
    EXPECT_EQ(screen.windowScreen(), screen.primaryScreen());
}

#include "test_Plugins.moc"
