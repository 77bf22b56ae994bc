// Both applications for real on an X server (Xvfb): the window's size as the X server sees it
// (xwininfo), a screenshot once the sample page has drawn, and the end of the program when the
// window is closed the way a window manager closes it (WM_DELETE_WINDOW).
#include "tests/shell/support/ChildProcess.h"
#include "tests/shell/support/TestFiles.h"

#include <gtest/gtest.h>

#include <QRegularExpression>
#include <QString>

#include <X11/Xlib.h>

#include <memory>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using shelltest::ChildProcess;

namespace {

// An X server of its own on the first free display.
class XServer {
public:
    XServer(const std::string& xvfb, int width, int height)
        : process_(xvfb, ChildProcess::Options{
                             {"-displayfd", "1", "-screen", "0",
                              std::to_string(width) + "x" + std::to_string(height) + "x24",
                              "-nolisten", "tcp", "-noreset"},
                             {},
                             false}) {
        // Xvfb writes the display number it took once it accepts clients.
        if (process_.waitForOutput("\n", 20s)) {
            display_ = ":" + process_.output().substr(0, process_.output().find('\n'));
        }
    }
    // Ended with SIGTERM, so that it removes its socket and lock file.
    ~XServer() { process_.terminate(10s); }
    XServer(const XServer&) = delete;
    XServer& operator=(const XServer&) = delete;

    const std::string& display() const { return display_; }

private:
    ChildProcess process_;
    std::string display_;
};

struct Geometry {
    unsigned long window = 0;
    int x = -1, y = -1, width = -1, height = -1;
};

int field(const std::string& text, const std::string& label) {
    const QRegularExpressionMatch m =
        QRegularExpression(QString::fromStdString(label) + QStringLiteral(": *(-?[0-9]+)"))
            .match(QString::fromStdString(text));
    return m.hasMatch() ? m.captured(1).toInt() : -1;
}

// What the X server's own tool says about the application's window: the top-level window
// with that title and a WM_CLASS (Qt also gives its hidden helper windows the title).
Geometry xwininfo(const std::string& tool, const std::string& display, const std::string& title,
                  std::string& output) {
    ChildProcess tree(tool,
                      ChildProcess::Options{{"-display", display, "-root", "-tree"}, {}, true});
    tree.waitForExit(20s);
    output = tree.output();
    const QRegularExpressionMatch m =
        QRegularExpression(QStringLiteral("(0x[0-9a-fA-F]+) \"") +
                           QRegularExpression::escape(QString::fromStdString(title)) +
                           QStringLiteral("\": \\(\"[^\"]+\" \"[^\"]+\"\\)"))
            .match(QString::fromStdString(output));
    Geometry g;
    if (!m.hasMatch()) {
        return g;
    }
    const std::string id = m.captured(1).toStdString();
    g.window = std::stoul(id, nullptr, 16);
    ChildProcess info(tool, ChildProcess::Options{{"-display", display, "-id", id}, {}, true});
    info.waitForExit(20s);
    output = info.output();
    g.x = field(output, "Absolute upper-left X");
    g.y = field(output, "Absolute upper-left Y");
    g.width = field(output, "Width");
    g.height = field(output, "Height");
    return g;
}

// Asks a window to close, as a window manager does when its close button is clicked.
bool sendDeleteWindow(const std::string& display, unsigned long window) {
    std::unique_ptr<Display, int (*)(Display*)> x(XOpenDisplay(display.c_str()), XCloseDisplay);
    if (!x) {
        return false;
    }
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(x.get(), "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(x.get(), "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    const Status sent = XSendEvent(x.get(), window, False, NoEventMask, &event);
    XSync(x.get(), False);
    return sent != 0;
}

struct XCase {
    const char* app;
    const char* title;
    int x, y, width, height;  // -1: not fixed by the interface file
};

void PrintTo(const XCase& c, std::ostream* os) {
    *os << c.app;
}

class XvfbApp : public ::testing::TestWithParam<XCase> {};

}  // namespace

TEST_P(XvfbApp, ShowsItsWindowAtItsSizeAndQuitsWhenTheWindowIsClosed) {
    const std::string xvfb = shelltest::findOnPath("Xvfb");
    const std::string tool = shelltest::findOnPath("xwininfo");
    if (xvfb.empty() || tool.empty()) {
        GTEST_SKIP() << "Xvfb or xwininfo is not installed (Debian packages xvfb and x11-utils); "
                        "the test on a real X server is skipped";
    }
    const XCase& c = GetParam();
    XServer server(xvfb, 1600, 1000);
    ASSERT_FALSE(server.display().empty()) << "Xvfb did not start";

    shelltest::TempDir home;
    auto env = shelltest::appEnvironment(home.path());
    env["DISPLAY"] = server.display();
    env["QT_QPA_PLATFORM"] = "xcb";
    env["QT_QUICK_BACKEND"] = "software";
    ChildProcess app((shelltest::builtBundle(c.app) / "bin" / c.app).string(),
                     ChildProcess::Options{{}, env, true});
    ASSERT_TRUE(app.waitForOutput("qirkit.window: exposed", 30s)) << app.output();

    std::string info;
    const Geometry g = xwininfo(tool, server.display(), c.title, info);
    ASSERT_NE(g.window, 0u) << info;
    EXPECT_EQ(g.width, c.width) << info;
    EXPECT_EQ(g.height, c.height) << info;
    if (c.x >= 0) {
        EXPECT_EQ(g.x, c.x) << info;
        EXPECT_EQ(g.y, c.y) << info;
    }

    // A picture of the screen once the sample page has drawn its header inside the window.
    fs::create_directories(QIR_TEST_SCREENSHOT_DIR);
    const std::string picture = std::string(QIR_TEST_SCREENSHOT_DIR) + "/" + c.app + ".png";
    ChildProcess grab(
        QIR_TEST_SCREENGRAB,
        ChildProcess::Options{
            {picture, std::to_string(g.x + 5), std::to_string(g.y + 5), "#1d3557"}, env, true});
    ASSERT_TRUE(grab.waitForExit(30s));
    EXPECT_EQ(grab.exitStatus(), 0) << grab.output();
    EXPECT_TRUE(fs::exists(picture));

    ASSERT_TRUE(sendDeleteWindow(server.display(), g.window));
    ASSERT_TRUE(app.waitForExit(30s)) << app.output();
    EXPECT_EQ(app.exitStatus(), 0) << app.output();
    EXPECT_NE(app.output().find("qirkit.application: last window closed"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Apps, XvfbApp,
                         ::testing::Values(XCase{"Morvane", "Morvane", -1, -1, 1200, 800},
                                           XCase{"tessro_console", "tessro console", 160, 120, 1024,
                                                 700}),
                         [](const auto& info) { return std::string(info.param.app); });
