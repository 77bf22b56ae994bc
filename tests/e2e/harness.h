// End-to-end harness: an installed QIR in a private directory per test, the
// process on a pseudo-terminal with its output collected in the background,
// and a raw HTTP client over TCP.
#pragma once

#include "tests/support/ChildProcess.h"
#include "tests/support/UniqueFd.h"
#include "tests/support/TestFiles.h"
#include "tests/support/WaitUntil.h"

#include <gtest/gtest.h>

#include <qir/version.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace qir_e2e {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
// Every wait for something a test observes (a process, a file, a count).
using qir_test::waitUntil;

// The version text the service reports: the build's, as the service has it.
inline constexpr const char* kVersion = QIR_SDK_VERSION_STRING;
// The plug-in SDK's version as the service names it (MAJOR.MINOR.PATCH), its
// major number raised by majorOffset.
inline std::string sdkVersion(int majorOffset = 0) {
    return std::to_string(QIR_SDK_VERSION_MAJOR + majorOffset) + "." +
           std::to_string(QIR_SDK_VERSION_MINOR) + "." + std::to_string(QIR_SDK_VERSION_PATCH);
}

// ---------------------------------------------------------------- files

using qir_test::readFile;
using qir_test::writeFile;
bool pathExists(const std::string& path);
bool isDirectory(const std::string& path);
// Names in a directory in the order the system lists them, dot entries left out.
std::vector<std::string> listDir(const std::string& dir);
void makeDirs(const std::string& path);
void removeTree(const std::string& path);
// Copies a file (permissions kept) or a symbolic link (as a link).
void copyEntry(const std::string& from, const std::string& to);
void copyTree(const std::string& from, const std::string& to);

// Runs a program (no shell) with its output appended to a file; its wait
// status. One that runs longer than ten minutes is killed.
int runProgram(const std::vector<std::string>& argv, const std::string& logPath);

// ---------------------------------------------------------------- install

// The suite's own scratch directory in the build tree.
std::string workDir();

// The prefix into which the build tree was installed once for all tests
// (`cmake --install`), redone when the service, the SDK or the example
// plug-ins were rebuilt since.
const std::string& installedPrefix();

// Where the plug-ins of every test's service run unless the test says so:
// the environment's QIR_E2E_PLUGIN_HOST ("inline" or "process"), so that the
// whole suite runs in either mode; empty (the service's default) when unset.
const std::string& pluginHostMode();
// Whether the suite runs with the plug-ins in a host process.
bool inHostProcessMode();

// A test plug-in built beside this suite, by its short name ("thrower", ...).
std::string testPluginPath(const std::string& name);

// ---------------------------------------------------------------- sandbox

// A private copy of the installation for one test: <root>/bin/QIR,
// <root>/bin/plugins/ holding only what the test puts there, <root>/lib/.
// Removed at the end unless the test failed (then its path is printed).
class Sandbox {
public:
    Sandbox();
    ~Sandbox();
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;

    const std::string& root() const { return root_; }
    std::string binDir() const { return root_ + "/bin"; }
    std::string exe() const { return binDir() + "/QIR"; }
    std::string pluginsDir() const { return binDir() + "/plugins"; }
    std::string logDir() const { return binDir() + "/log/QIR"; }
    std::string configPath() const { return binDir() + "/QIRConfig.ini"; }

    // Example plug-in of the installation ("echo", "system") as lib<name>.so.
    std::string addExamplePlugin(const std::string& name, const std::string& subdir = "");
    // Test plug-in ("thrower", "fail7008", "pass", "zero", "recorder", "slow")
    // as lib<fileStem>.so (fileStem defaults to the name).
    std::string addTestPlugin(const std::string& name, const std::string& fileStem = "",
                              const std::string& subdir = "");
    // Puts the given plug-ins (pairs of kind and name as for the two calls
    // above, kind "example" or "test") into plugins/ so that the directory
    // lists them in exactly this order, renaming files until it does; the
    // paths of the files in that order.
    std::vector<std::string> addPluginsInLoadOrder(
        const std::vector<std::pair<std::string, std::string>>& plugins);
    void removePluginsDir();

    // Writes QIRConfig.ini with [Base] port=<port> and the given extra keys,
    // and plugin_host=<pluginHostMode()> unless they name it or it is empty.
    void writeConfig(int port, const std::vector<std::pair<std::string, std::string>>& extra = {});
    void writeConfigText(const std::string& text);
    void removeConfig();

    // The one log file of this run (empty if there is none).
    std::string logFilePath() const;

private:
    std::string root_;
};

// ---------------------------------------------------------------- process

struct StartOptions {
    std::vector<std::string> args;  // after the program path
    std::string cwd;                // current directory of the process; default the sandbox root
    std::vector<std::pair<std::string, std::string>> env;  // added to the environment
};

// QIR running with standard input and output on a pseudo-terminal (no echo,
// output bytes unchanged) and standard error on a separate pipe.
class QirProcess {
public:
    QirProcess(const Sandbox& box, StartOptions opts = {});
    ~QirProcess();  // kills the process if it still runs
    QirProcess(const QirProcess&) = delete;
    QirProcess& operator=(const QirProcess&) = delete;

    pid_t pid() const { return child_->pid(); }

    // Everything written to the terminal / standard error so far.
    std::string output() const;
    std::string errors() const;

    // Waits until the terminal output from byte `from` on holds `needle`;
    // returns the position of the match, or npos when the time is up or the
    // output ended without it.
    size_t waitForOutput(const std::string& needle, std::chrono::milliseconds limit,
                         size_t from = 0) const;
    size_t waitForErrors(const std::string& needle, std::chrono::milliseconds limit) const;
    // Waits for the accept loop's start line; false when it did not come.
    bool waitReady(std::chrono::milliseconds limit = 15s) const;

    // Types one line on the terminal (a newline is appended).
    void typeLine(const std::string& line);
    // Writes raw bytes on the terminal.
    void typeRaw(const std::string& bytes);

    // Waits for the process to end; its exit status (as from waitpid), or
    // nothing when it still runs after the time limit.
    std::optional<int> waitExit(std::chrono::milliseconds limit);
    bool running();
    void kill();

private:
    void readerLoop();

    int master_ = -1;
    int errRead_ = -1;
    int wakeFd_ = -1;
    std::unique_ptr<qir_test::ChildProcess> child_;
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::string out_;
    std::string err_;
    bool outClosed_ = false;
    bool errClosed_ = false;
    std::thread reader_;
};

// The plug-in host process the service `service` runs now (its child
// started with the host's argument), or nothing when none runs.
std::optional<pid_t> pluginHostPid(pid_t service);
// pluginHostPid, waited for up to `limit`; -1 when none came.
pid_t waitPluginHostPid(pid_t service, std::chrono::milliseconds limit = 10s);
// The process the plug-ins of the service run in: the service itself, or its
// host process in process mode (waited for up to `limit`); -1 when none.
pid_t pluginProcessPid(const QirProcess& qir, std::chrono::milliseconds limit = 10s);
// One line of the log: its level and its message.
struct LogEntry {
    std::string level;
    std::string message;
};
// The log lines of the run in order (continuation lines left out).
std::vector<LogEntry> logEntries(const Sandbox& box);
// The entries, one "level:message" line each, for a failure's message.
std::string dump(const std::vector<LogEntry>& entries);

// A signal set line ("SigBlk", "SigIgn", ...) of a /proc status file as a bit
// mask, bit signo-1 for signal signo; nothing when the file or line is missing.
std::optional<unsigned long long> signalSet(const std::string& statusPath,
                                            const std::string& field);
bool hasSignal(unsigned long long set, int signo);
// The peak resident memory of a process so far, in kB (VmHWM); -1 when unknown.
long peakResidentKb(pid_t pid);
// The resident memory of a process in KiB, from /proc; -1 if unknown.
long residentKiB(pid_t pid);

// Asserts (non-fatally) that the process ends by itself within the limit with
// exit status 0; kills it otherwise.
void expectCleanExit(QirProcess& qir, std::chrono::milliseconds limit = 15s);
// Types "stop" and expects a clean exit.
void stopViaConsole(QirProcess& qir);

// ---------------------------------------------------------------- network

// A TCP port that was free on all IPv4 interfaces a moment ago.
int freePort();

// What waits in the service's IPv4 sockets on `port` for the service to take
// it, from /proc/net/tcp: connections in the listening socket's queue (-1 when
// nothing listens), its open connections, and the bytes received on them
// that it has not read yet.
struct ServiceQueues {
    int acceptQueue = -1;
    size_t connections = 0;
    size_t unreadBytes = 0;
};
ServiceQueues serviceQueues(int port);

// For a service with one worker (rw_thread_count=1): returns once that worker
// has answered a GET sent now on a connection of its own (refused before any
// plug-in sees it), which it can do only once it has handed on the
// connections it took in whose requests are incomplete, and the service has
// read every byte sent to it. So what a client sends next on such a
// connection is read by a gathering loop.
void expectHandedToAGatherer(int port);

struct HttpResponse {
    std::string raw;         // every byte received
    bool closed = false;     // the peer closed the connection before the time limit
    std::string error;       // a connect or socket error, empty if none
    bool parsed = false;     // status line and header block complete
    std::string statusLine;  // without CR LF
    std::vector<std::pair<std::string, std::string>> headers;  // in order
    std::string body;      // the Content-Length bytes after the header block
    std::string trailing;  // whatever came after that body

    std::string header(const std::string& name) const;  // first value, "" if absent
    int statusCode() const;
};

// Parses a received byte string (used by exchange).
HttpResponse parseResponse(std::string raw);

// A connected client socket (closed on destruction).
class Connection {
public:
    Connection() = default;
    explicit Connection(int fd) : socket_(fd) {}

    // Connects to host:port (IPv4 text); an invalid connection on failure.
    static Connection open(const std::string& host, int port, std::string* error = nullptr);
    bool valid() const { return socket_.valid(); }
    int fd() const { return socket_.fd(); }
    bool sendAll(const std::string& bytes);
    void shutdownWrite();
    // Closes with a reset instead of an orderly close.
    void abort();
    void close();
    // Reads until the peer closes or the limit passes.
    HttpResponse readAll(std::chrono::milliseconds limit = 10s);

private:
    qir_test::UniqueFd socket_;
};

// Sends the bytes on a new connection to 127.0.0.1:port and reads until close.
HttpResponse httpExchange(int port, const std::string& bytes,
                          std::chrono::milliseconds limit = 10s);
// A complete HTTP/1.1 POST request with the body and its exact Content-Length.
std::string postRequest(const std::string& body, const std::string& extraHeaders = "",
                        const std::string& version = "HTTP/1.1");
HttpResponse postJson(int port, const std::string& body, const std::string& extraHeaders = "");

// ---------------------------------------------------------------- answers

// JSON string literal for a text, escaped as the service writes strings.
std::string jsonString(const std::string& text);
// Fault text of the service for an error number and gSOAP's fault string.
std::string faultMessage(int code, const std::string& faultString);
// The exact fault body the service writes.
std::string faultBody(const std::string& taskid, const std::string& funcname, int code,
                      const std::string& msg);

// The HTTP status of the fault answer for a code: 400 for malformed input,
// 413 too large, 415 an encoding, 405 a method, 401 and 403 the refused
// callers, an HTTP status as itself, else 500.
int faultStatusFor(long long code);
// Checks the status line, the header order and values of a fault answer and
// returns its "code" (or nothing when the body is no fault object).
std::optional<long long> checkFault(const HttpResponse& r);
// Expects a fault answer with exactly this body.
void expectFault(const HttpResponse& r, int code, const std::string& body);
// Expects a 200 answer with the success headers and exactly this body.
void expectOk(const HttpResponse& r, const std::string& body,
              const std::string& connectionHeader = "close");
// Expects that an echo request on a new connection (with these headers) is answered.
void expectEchoServed(int port, const std::string& extraHeaders = "");

// ---------------------------------------------------------------- console

// Types a console line and expects its output block: the header (two empty
// lines, 54 equal signs, the time, "command = <line>", "==") followed by
// exactly `body` and the two closing line ends. Returns the position after the
// block in the output, or npos when it did not come.
size_t expectConsoleBlock(QirProcess& qir, const std::string& line, const std::string& body,
                          std::chrono::milliseconds limit = 10s);

// Types a console line and returns what its block prints after the header,
// for commands whose output has no empty line; nothing when it did not come.
std::optional<std::string> consoleBody(QirProcess& qir, const std::string& line,
                                       std::chrono::milliseconds limit = 10s);

// ---------------------------------------------------------------- plug-in records

// Lines the recorder plug-in wrote, each "<kind> <json>", kind "message"
// (no result pointer), "request" (client request) or "check".
std::vector<std::string> recordedLines(const std::string& path);

// ---------------------------------------------------------------- logs

// Log lines of the file in order.
std::vector<std::string> lines(const std::string& text);
// The message part of a log line (after the level name and its colon), or
// nothing when the line does not have the log layout.
std::optional<std::string> logMessage(const std::string& line, std::string* level = nullptr);

// ---------------------------------------------------------------- fixture

// A sandbox plus helpers to start QIR in it on a free port.
class QirTest : public ::testing::Test {
protected:
    Sandbox box;
    int port = 0;

    // Writes the configuration with a free port and starts QIR; retries with
    // another port when that one was taken in the meantime. Fails the test
    // (returns null) when the service does not come up.
    std::unique_ptr<QirProcess> startQir(
        const std::vector<std::pair<std::string, std::string>> extraConfig = {},
        StartOptions opts = {});
};

// QirTest with the echo example plug-in: startWithEcho starts the service,
// and the fixture stops it through the console at the end of the test.
class EchoQirTest : public QirTest {
protected:
    std::unique_ptr<QirProcess> qir;

    void startWithEcho(const std::vector<std::pair<std::string, std::string>>& config = {}) {
        box.addExamplePlugin("echo");
        qir = startQir(config);
        ASSERT_TRUE(qir);
    }
    void TearDown() override {
        if (qir)
            stopViaConsole(*qir);
    }
};

}  // namespace qir_e2e
