// Both applications as real processes on Qt's offscreen platform: each runs from a copy of its
// bundle whose interface file and UI bundle the test chooses.
#include "tests/shell/support/ChildProcess.h"
#include "tests/shell/support/TestFiles.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <sstream>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using shelltest::ChildProcess;
using shelltest::TempDir;

namespace {

// Used in three ways: as the expected order of registration, as the expected "present" list of the
// report, and as the names of the libraries in Frameworks.
const std::vector<std::string> kPluginOrder = {
    "WindowSizePlugin",    "FileSelectorPlugin", "SerialPortPlugin", "WindowClosePlugin",
    "NetworkInfoPlugin",   "PackageInfoPlugin",  "BundleInfoPlugin", "PathProviderPlugin",
    "ScreenPlugin",        "PreferencesPlugin",  "SqlitePlugin",     "UrlLauncherPlugin",
    "WindowManagerPlugin",
};

struct AppRun {
    bool ended = false;
    int status = -1;
    std::string output;
};

// An application that does not end by itself within 60 seconds is killed and comes back with ended
// false, so tests check that before the status. The home directory decides what is remembered: the
// same one passed twice keeps preferences and database.
AppRun runApp(const fs::path& bundle, const std::string& app, const fs::path& home) {
    // Standard error has to be captured, because Qt logs there, and both the traces and the "qml:"
    // lines are read from that log.
    ChildProcess child((bundle / "bin" / app).string(),
                       ChildProcess::Options{{}, shelltest::offscreenEnvironment(home), true});
    AppRun run;
    run.ended = child.waitForExit(60s);
    run.status = child.exitStatus();
    run.output = child.output();
    return run;
}

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// The JSON printed after `tag` on the application's "qml: <tag> " line.
QJsonDocument printed(const std::string& output, const std::string& tag) {
    // The space at the end keeps a tag from matching a longer one that starts with it. For the tag
    // REPORT, the line 'qml: REPORT {"rows":1}' yields '{"rows":1}'.
    const std::string marker = "qml: " + tag + " ";
    for (const std::string& line : linesOf(output)) {
        if (line.rfind(marker, 0) == 0) {
            return QJsonDocument::fromJson(QByteArray::fromStdString(line.substr(marker.size())));
        }
    }
    // A missing line gives a null document, whose object() and array() are empty; callers
    // therefore assert that the result is not empty before looking into it.
    return QJsonDocument();
}

// A value that is no array gives an empty vector, and an element that is no integer gives 0.
std::vector<int> ints(const QJsonValue& value) {
    std::vector<int> result;
    for (const QJsonValue& v : value.toArray()) {
        result.push_back(v.toInt());
    }
    return result;
}

std::string displayName(const std::string& app) {
    return app == "Morvane" ? "Morvane" : "tessro console";
}

// One start of an application: the rectangle is written into the interface file, and
// fixedContentSize tells whether the window is expected to ignore its size.
struct StartCase {
    const char* app;
    bool fixedContentSize;
    int x, y, width, height;
};

// GoogleTest finds this by argument-dependent lookup, so it has to share StartCase's namespace.
// The first case prints as "Morvane 640x480+100+80".
void PrintTo(const StartCase& c, std::ostream* os) {
    *os << c.app << ' ' << c.width << 'x' << c.height << '+' << c.x << '+' << c.y;
}

class AppStart : public ::testing::TestWithParam<StartCase> {};

}  // namespace

// Runs the application once with the "report" UI and checks it from two sides: the trace lines
// show the order of events inside the process, and the JSON after REPORT shows what the plug-ins
// told the QML side.
TEST_P(AppStart, RegistersThePluginsSettlesTheWindowAndEndsWithIt) {
    const StartCase& c = GetParam();
    TempDir dir;
    const fs::path bundle = shelltest::copyBundle(shelltest::builtBundle(c.app), dir.path());
    shelltest::replaceUiBundle(bundle, shelltest::testUiBundle("report"));
    shelltest::setInterfaceRect(bundle, c.x, c.y, c.width, c.height);
    const AppRun run = runApp(bundle, c.app, dir.path() / "home");
    ASSERT_TRUE(run.ended) << run.output;
    // Closing the main window ended the program normally.
    EXPECT_EQ(run.status, 0) << run.output;

    // Every plug-in registered once, in order, before the base class's awakeFromNib.
    std::vector<std::string> registered;
    // Line numbers in the output serve as the clock here. If neither kind of line appeared, both
    // would stay 0 and the strict comparison below would fail.
    size_t lastRegistration = 0;
    size_t awake = 0;
    int awakeCount = 0;
    const auto lines = linesOf(run.output);
    const std::string registrarFor = "uiengine.registry: registrar for ";
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].rfind(registrarFor, 0) == 0) {
            registered.push_back(lines[i].substr(registrarFor.size()));
            lastRegistration = i;
        } else if (lines[i] == "qirkit.window: awakeFromNib") {
            awake = i;
            ++awakeCount;
        }
    }
    // Comparing the whole list catches a missing, repeated or misplaced registration at once.
    EXPECT_EQ(registered, kPluginOrder) << run.output;
    EXPECT_EQ(awakeCount, 1);
    EXPECT_GT(awake, lastRegistration);
    EXPECT_NE(run.output.find("qirkit.application: last window closed"), std::string::npos);

    const QJsonObject report = printed(run.output, "REPORT").object();
    ASSERT_FALSE(report.isEmpty()) << run.output;
    std::vector<std::string> present;
    for (const QJsonValue& key : report["present"].toArray()) {
        present.push_back(key.toString().toStdString());
    }
    EXPECT_EQ(present, kPluginOrder);
    // The content area: 1200 x 800 for Morvane whatever the interface file says, the
    // interface file's rectangle for tessro_console.
    const std::vector<int> content = ints(report["content"]);
    // Stops here if the report has no usable rectangle, since the elements are indexed below.
    ASSERT_EQ(content.size(), 4u);
    if (c.fixedContentSize) {
        // For the fixed size only width and height are compared; the position is left open.
        EXPECT_EQ(content[2], 1200);
        EXPECT_EQ(content[3], 800);
    } else {
        EXPECT_EQ(content, (std::vector<int>{c.x, c.y, c.width, c.height}));
    }
    // The engine's view fills the content area.
    EXPECT_EQ(ints(report["view"]), (std::vector<int>{content[2], content[3]}));

    // Each plug-in answered something real.
    EXPECT_EQ(ints(report["screen"]), (std::vector<int>{800, 800}));  // offscreen's screen
    EXPECT_EQ(report["appName"].toString().toStdString(), c.app);
    EXPECT_EQ(report["version"].toString(), QStringLiteral("1.0.0"));
    EXPECT_EQ(report["packageName"].toString().toStdString(),
              std::string("org.example.qir.") + c.app);
    EXPECT_EQ(report["bundleIdentifier"].toString(), report["packageName"].toString());
    EXPECT_EQ(report["bundleBuild"].toString(), QStringLiteral("17"));
    // The child inherits the test's own setting for temporary files, so both processes must arrive
    // at the same directory.
    EXPECT_EQ(report["temporary"].toString(), QDir::tempPath());
    // Follows from XDG_DATA_HOME, which appEnvironment() points at "data" inside the test's home.
    EXPECT_EQ(report["applicationSupport"].toString().toStdString(),
              (dir.path() / "home" / "data" / "QIR" / c.app).string());
    EXPECT_TRUE(report["loopback"].toBool());
    EXPECT_TRUE(report["serialPortsListed"].toBool());
    // Both counters are 1 because the home directory is new for each case.
    EXPECT_EQ(report["launches"].toInt(), 1);
    EXPECT_EQ(report["rows"].toInt(), 1);
    EXPECT_TRUE(report["canLaunchWeb"].toBool());
    EXPECT_FALSE(report["canLaunchJunk"].toBool());
    EXPECT_EQ(report["title"].toString().toStdString(), displayName(c.app));
    EXPECT_TRUE(report["visible"].toBool());
    EXPECT_FALSE(report["interceptClose"].toBool());
}

// Each application gets one rectangle smaller than 1200 x 800 and one larger. The larger also
// exceeds the 800 x 800 offscreen screen, and tessro_console must still keep it as written.
INSTANTIATE_TEST_SUITE_P(Cases, AppStart,
                         ::testing::Values(StartCase{"Morvane", true, 100, 80, 640, 480},
                                           StartCase{"Morvane", true, 30, 20, 1500, 950},
                                           StartCase{"tessro_console", false, 100, 80, 640, 480},
                                           StartCase{"tessro_console", false, 30, 20, 1500, 950}));

TEST(Apps, PreferencesAndDatabaseSurviveARestart) {
    TempDir dir;
    const fs::path bundle = shelltest::copyBundle(shelltest::builtBundle("Morvane"), dir.path());
    shelltest::replaceUiBundle(bundle, shelltest::testUiBundle("report"));
    // Both runs share one home, so the number of the start is also the expected count: 1 on the
    // first run, 2 on the second. A count that stays at 1 means that nothing was kept.
    for (int start = 1; start <= 2; ++start) {
        const AppRun run = runApp(bundle, "Morvane", dir.path() / "home");
        ASSERT_TRUE(run.ended && run.status == 0) << run.output;
        const QJsonObject report = printed(run.output, "REPORT").object();
        EXPECT_EQ(report["launches"].toInt(), start);
        EXPECT_EQ(report["rows"].toInt(), start);
    }
}

namespace {

class SamplePage : public ::testing::TestWithParam<const char*> {};

// The value shown right after a label, or "" when the label is not shown.
std::string after(const std::vector<std::string>& texts, const std::string& label) {
    // Takes the first text equal to the label. A label at the very end has no value after it and
    // gives "" as well.
    const auto found = std::find(texts.begin(), texts.end(), label);
    return found != texts.end() && found + 1 != texts.end() ? *(found + 1) : std::string();
}

}  // namespace

TEST_P(SamplePage, ShowsWhatThePluginsReport) {
    const std::string app = GetParam();
    TempDir dir;
    const fs::path bundle = shelltest::copyBundle(shelltest::builtBundle(app), dir.path());
    const fs::path ui = bundle / "Resources" / "UIBundle";
    // The shipped page makes room for the test's main.qml, which can use it as the type
    // SamplePage, because QML offers capitalised files of the same directory as types. The rename
    // has to come first: copy_file() fails if its target exists.
    fs::rename(ui / "main.qml", ui / "SamplePage.qml");
    fs::copy_file(shelltest::testUiBundle("sample_texts") / "main.qml", ui / "main.qml");
    const AppRun run = runApp(bundle, app, dir.path() / "home");
    ASSERT_TRUE(run.ended) << run.output;
    EXPECT_EQ(run.status, 0) << run.output;
    // The page loads and runs without a QML error or warning.
    for (const std::string& line : linesOf(run.output)) {
        // QML messages cite their source as "name.qml:line", which this finds; ordinary "qml: "
        // output has no dot before it and passes.
        EXPECT_EQ(line.find(".qml:"), std::string::npos) << line;
        EXPECT_EQ(line.find("Error"), std::string::npos) << line;
    }

    std::vector<std::string> texts;
    for (const QJsonValue& t : printed(run.output, "TEXTS").array()) {
        texts.push_back(t.toString().toStdString());
    }
    ASSERT_FALSE(texts.empty()) << run.output;
    // Compares whole texts, so a label that is only part of a longer text does not count as shown.
    const auto shown = [&](const std::string& text) {
        return std::find(texts.begin(), texts.end(), text) != texts.end();
    };
    EXPECT_TRUE(shown(displayName(app) + " 1.0.0"));
    EXPECT_EQ(after(texts, "Package"), "org.example.qir." + app);
    EXPECT_EQ(after(texts, "Bundle version"), "1.0.0 (17)");
    EXPECT_EQ(after(texts, "Title"), displayName(app));
    // The interface file is not rewritten in this test, so tessro_console shows the size its
    // bundle was built with.
    EXPECT_EQ(after(texts, "Content size"), app == "Morvane" ? "1200 × 800" : "1024 × 700");
    EXPECT_EQ(after(texts, "Size"), "800 × 800");
    EXPECT_EQ(after(texts, "Launch count"), "1");
    EXPECT_EQ(after(texts, "Rows in table"), "1");
    // Only the beginning is fixed: row number 1 and the application's name. What follows " at " is
    // left open.
    EXPECT_EQ(after(texts, "Row written").rfind("#1 " + app + " at ", 0), 0u)
        << after(texts, "Row written");
    EXPECT_EQ(after(texts, "temporary"), QDir::tempPath().toStdString());
    EXPECT_NE(after(texts, "lo").find("127.0.0.1/8"), std::string::npos) << after(texts, "lo");
    EXPECT_TRUE(shown("Serial ports"));
    EXPECT_TRUE(shown("Choose a file…"));
    EXPECT_TRUE(shown("Open URL"));
}

INSTANTIATE_TEST_SUITE_P(Apps, SamplePage, ::testing::Values("Morvane", "tessro_console"));

TEST(Apps, ABadInterfaceFileEndsTheProgramWithStatus1) {
    const struct {
        const char* replace;
        const char* with;
        const char* message;
    } cases[] = {
        {"window = Morvane.MainHostWindow", "window = Morvane.NoSuchWindow",
         "names an unknown window class: Morvane.NoSuchWindow"},
        {"delegate = Morvane.AppDelegate", "delegate = tessro.AppDelegate",
         "names an unknown delegate class: tessro.AppDelegate"},
        {"title = Morvane", "title Morvane", "cannot load the main interface:"},
    };
    // Every case breaks a new copy in one place. The first two name a class the application does
    // not know, and the third loses its '=' so that the file cannot be parsed.
    for (const auto& c : cases) {
        TempDir dir;
        const fs::path bundle =
            shelltest::copyBundle(shelltest::builtBundle("Morvane"), dir.path());
        const fs::path file = bundle / "Resources" / "MainMenu.interface";
        std::string text = shelltest::readFile(file);
        const auto at = text.find(c.replace);
        // Without this check, a changed interface file would leave nothing to replace and the case
        // would test an intact bundle.
        ASSERT_NE(at, std::string::npos) << c.replace;
        text.replace(at, std::string(c.replace).size(), c.with);
        shelltest::writeFile(file, text);
        const AppRun run = runApp(bundle, "Morvane", dir.path() / "home");
        ASSERT_TRUE(run.ended);
        // Status 1 is the program's own refusal; a crash would show as -1 and a program that could
        // not be executed as 127.
        EXPECT_EQ(run.status, 1) << run.output;
        EXPECT_NE(run.output.find(c.message), std::string::npos) << run.output;
    }
}

TEST(Apps, TheInstalledBundlesHaveTheirLayoutAndRun) {
    TempDir dir;
    const fs::path prefix = dir.path() / "prefix";
    // execve() does not search PATH, so QIR_TEST_CMAKE has to be a path to the program. The empty
    // environment map leaves the test's own variables in force.
    ChildProcess install(QIR_TEST_CMAKE,
                         ChildProcess::Options{{"--install", QIR_TEST_SHELL_BUILD_DIR, "--prefix",
                                                prefix.string(), "--component", "shells"},
                                               {},
                                               true});
    ASSERT_TRUE(install.waitForExit(60s));
    // Everything below looks into the installed tree, so a failed installation ends the test here
    // with its output.
    ASSERT_EQ(install.exitStatus(), 0) << install.output();
    for (const std::string app : {"Morvane", "tessro_console"}) {
        const fs::path bundle = prefix / app;
        EXPECT_TRUE(fs::is_regular_file(bundle / "bin" / app)) << app;
        for (const std::string& framework : kPluginOrder) {
            EXPECT_TRUE(fs::is_regular_file(bundle / "Frameworks" / ("lib" + framework + ".so")))
                << app << ' ' << framework;
        }
        for (const char* file :
             {"Frameworks/libUIEngine.so", "Frameworks/libQirKit.so", "Resources/Info.ini",
              "Resources/MainMenu.interface", "Resources/UIBundle/main.qml"}) {
            EXPECT_TRUE(fs::is_regular_file(bundle / file)) << app << ' ' << file;
        }
        // Comes after the file checks, because it removes the installed UIBundle/main.qml that
        // they look for.
        shelltest::replaceUiBundle(bundle, shelltest::testUiBundle("report"));
        const AppRun run = runApp(bundle, app, dir.path() / "home");
        ASSERT_TRUE(run.ended) << run.output;
        EXPECT_EQ(run.status, 0) << run.output;
        // The appName shows that the installed program found the Resources of its own bundle under
        // the new prefix and got as far as running its UI.
        EXPECT_EQ(printed(run.output, "REPORT").object()["appName"].toString().toStdString(), app);
    }
}
