/*
 * Installs the QIR service once into a shared prefix, copies it into a private directory for each
 * test, runs the real executable there on a pseudo-terminal, and checks its HTTP answers, console
 * and log. A Sandbox holds the files and must have its configuration written before a QirProcess
 * starts from it; QirTest::startQir() takes these steps in order. A reader thread in QirProcess
 * collects terminal and error output under one mutex, and the wait functions search that text.
 * Set-up trouble throws std::runtime_error, whereas wrong behaviour of the service is mostly
 * recorded as a gtest failure.
 */
#include "tests/e2e/harness.h"

#include "tests/support/LoopbackListener.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <rapidjson/document.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>

namespace qir_e2e {

namespace {

// Reads errno, so it has to be called straight after the call that failed; another library call in
// between could replace the value.
std::string sysError(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

// Exclusive while the shared prefix is (re)installed, shared while a sandbox
// copies from it, so parallel test processes never see half an install.
class InstallLock {
public:
    // Takes LOCK_EX or LOCK_SH and blocks until it is granted. Each object opens the lock file
    // anew, and flock() treats separate opens as rivals, so two objects exclude each other within
    // one process too: asking for the exclusive lock while holding the shared one would wait for
    // ever.
    InstallLock(int how) {
        makeDirs(QIR_E2E_WORK_DIR);
        // O_CLOEXEC matters here: a program started under the lock, such as cmake, would otherwise
        // inherit the open file and could hold the lock beyond this object's life.
        fd_ = ::open(QIR_E2E_WORK_DIR "/install.lock", O_CREAT | O_RDWR | O_CLOEXEC, 0644);
        if (fd_ < 0)
            throw std::runtime_error(sysError("open install.lock"));
        // A signal handler can interrupt the wait with EINTR, which is no refusal, so the request
        // is repeated.
        while (::flock(fd_, how) != 0) {
            if (errno != EINTR)
                throw std::runtime_error(sysError("flock"));
        }
    }
    // Closing the only descriptor of this open file also gives up the lock.
    ~InstallLock() { ::close(fd_); }
    InstallLock(const InstallLock&) = delete;
    InstallLock& operator=(const InstallLock&) = delete;

private:
    int fd_ = -1;
};

// A file that cannot be examined gets time zero. In installedPrefix() this makes a missing stamp
// older than every real input, while a missing input does not force an install.
struct timespec modTime(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return {0, 0};
    return st.st_mtim;
}

// Strictly older: equal times give false. Seconds decide first, so {5, 900} is older than {6, 0}
// although its nanoseconds are greater.
bool olderThan(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// Makes the running test's name usable as a single directory name. A parameterised test
// "Cases/Echo.Works/3" becomes "Cases_Echo.Works_3"; its slashes would otherwise name directories
// that do not exist. Outside a test the name is "e2e".
std::string sanitizedTestName() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name =
        info ? std::string(info->test_suite_name()) + "." + info->name() : std::string("e2e");
    for (char& c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-')
            c = '_';
    }
    return name;
}

// With a null buffer realpath() allocates the result itself, hence the free(). The path must
// exist, or this throws.
std::string realPath(const std::string& path) {
    char* p = ::realpath(path.c_str(), nullptr);
    if (!p)
        throw std::runtime_error(sysError("realpath " + path));
    std::string out(p);
    std::free(p);
    return out;
}

}  // namespace

// ---------------------------------------------------------------- files

bool pathExists(const std::string& path) {
    // lstat() looks at the entry itself, so a symbolic link counts as existing even when its
    // target is gone.
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// Follows symbolic links, unlike pathExists(): a link to a directory is a directory here, and
// copyTree() therefore copies its contents instead of the link.
bool isDirectory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Names come in the order the directory yields them, unsorted, and addPluginsInLoadOrder() depends
// on that. Names with a leading dot are left out, and a directory that cannot be opened gives an
// empty list.
std::vector<std::string> listDir(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = ::opendir(dir.c_str());
    if (!d)
        return names;
    while (struct dirent* e = ::readdir(d)) {
        if (e->d_name[0] != '.')
            names.emplace_back(e->d_name);
    }
    ::closedir(d);
    return names;
}

// Builds the path from the root one part at a time, "/a" and then "/a/b", so the argument has to
// be absolute; a relative one would be created below "/". EEXIST is accepted because parallel test
// processes create the same parents.
void makeDirs(const std::string& path) {
    std::string cur;
    for (const auto& part : qir_test::splitAt(path, '/', false)) {
        cur += "/" + part;
        if (::mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST)
            throw std::runtime_error(sysError("mkdir " + cur));
    }
}

// Removes as much as it can and reports nothing; a missing path is no error. lstat() keeps it from
// following a symbolic link to a directory: the link is unlinked and its target stays.
void removeTree(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return;
    if (S_ISDIR(st.st_mode)) {
        // All names are gathered before anything is deleted, so the directory does not change
        // while readdir() walks it.
        std::vector<std::string> names;  // dot files included
        if (DIR* d = ::opendir(path.c_str())) {
            while (struct dirent* e = ::readdir(d)) {
                std::string n = e->d_name;
                if (n != "." && n != "..")
                    names.push_back(n);
            }
            ::closedir(d);
        }
        for (const auto& n : names)
            removeTree(path + "/" + n);
        ::rmdir(path.c_str());
    } else {
        ::unlink(path.c_str());
    }
}

// Recreates a symbolic link as a link with the same target text and copies other entries by
// content and mode. The mode has to be carried over, or the copied executable would lose its
// execute bits.
void copyEntry(const std::string& from, const std::string& to) {
    struct stat st {};
    if (::lstat(from.c_str(), &st) != 0)
        throw std::runtime_error(sysError("lstat " + from));
    if (S_ISLNK(st.st_mode)) {
        // For a link st_size is the length of the target. readlink() writes no terminating zero,
        // so the string below is built from the returned count. The old entry is unlinked first
        // because symlink() refuses an existing name.
        std::vector<char> buf(static_cast<size_t>(st.st_size) + 1);
        ssize_t n = ::readlink(from.c_str(), buf.data(), buf.size());
        if (n < 0)
            throw std::runtime_error(sysError("readlink " + from));
        ::unlink(to.c_str());
        if (::symlink(std::string(buf.data(), static_cast<size_t>(n)).c_str(), to.c_str()) != 0)
            throw std::runtime_error(sysError("symlink " + to));
        return;
    }
    writeFile(to, readFile(from));
    ::chmod(to.c_str(), st.st_mode & 07777);
}

// Merges into a directory that already exists and overwrites files of the same name. It walks with
// listDir(), so dot files below the top are not copied.
void copyTree(const std::string& from, const std::string& to) {
    if (!isDirectory(from)) {
        copyEntry(from, to);
        return;
    }
    makeDirs(to);
    for (const auto& name : listDir(from))
        copyTree(from + "/" + name, to + "/" + name);
}

// ---------------------------------------------------------------- install

int runProgram(const std::vector<std::string>& argv, const std::string& logPath) {
    // Returns the raw wait status, to be decoded with WIFEXITED and its relatives, not an exit
    // code. A program still running after ten minutes is killed, and -1 stands for no status even
    // then.
    qir_test::ChildProcess::Options options;
    options.argv = argv;
    options.outputFile = logPath;
    qir_test::ChildProcess child(options);
    if (std::optional<int> status = child.wait(10min))
        return *status;
    child.kill();
    return child.wait(0ms).value_or(-1);
}

std::string workDir() {
    return QIR_E2E_WORK_DIR;
}

// The static initialiser runs once per process, also when threads race for it. If it throws, the
// prefix stays unset and the next call tries again.
const std::string& installedPrefix() {
    static const std::string prefix = [] {
        const std::string work = QIR_E2E_WORK_DIR;
        const std::string dir = work + "/prefix";
        const std::string stamp = dir + "/.installed";
        // Held from before the stamp is examined until the lambda returns. A second test process
        // waiting here finds the new stamp afterwards and skips the install.
        InstallLock lock(LOCK_EX);
        bool fresh = pathExists(stamp);
        const struct timespec stampTime = modTime(stamp);
        // One input newer than the stamp is enough to make the install stale; an input with
        // exactly the stamp's time is not.
        for (const auto& input : qir_test::splitAt(QIR_E2E_INSTALL_INPUTS, '|', false)) {
            if (olderThan(stampTime, modTime(input)))
                fresh = false;
        }
        if (!fresh) {
            // Clearing the whole prefix removes the stamp as well, so an install that fails midway
            // cannot pass for a finished one, and files no longer installed do not linger.
            removeTree(dir);
            const std::string log = work + "/install.log";
            ::unlink(log.c_str());
            int status =
                runProgram({QIR_E2E_CMAKE, "--install", QIR_E2E_BINARY_DIR, "--prefix", dir}, log);
            // Both tests are needed: a cmake ended by a signal has no exit code. The -1 that
            // runProgram() gives after its time limit fails WIFEXITED too.
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
                throw std::runtime_error("cmake --install failed:\n" + readFile(log));
            // Written last, so the stamp's presence means that the install went through to its
            // end.
            writeFile(stamp, "");
        }
        return realPath(dir);
    }();
    return prefix;
}

// Only builds the name, "probe" giving ".../libprobe.so"; a missing file shows up when copyEntry()
// throws.
std::string testPluginPath(const std::string& name) {
    return std::string(QIR_E2E_PLUGIN_DIR) + "/lib" + name + ".so";
}

// ---------------------------------------------------------------- sandbox

Sandbox::Sandbox() {
    // Has to come before the shared lock below. On its first call installedPrefix() takes the
    // exclusive lock, which this process would block by holding the shared one.
    const std::string& prefix = installedPrefix();
    const std::string parent = std::string(QIR_E2E_WORK_DIR) + "/sandboxes";
    makeDirs(parent);
    // mkdtemp() replaces the six X characters in place, so the same test running in two processes
    // at once gets two directories.
    std::string tmpl = parent + "/" + sanitizedTestName() + ".XXXXXX";
    if (!::mkdtemp(tmpl.data()))
        throw std::runtime_error(sysError("mkdtemp"));
    root_ = realPath(tmpl);
    // Shared, so many sandboxes can copy at the same time while a re-install has to wait until the
    // constructor is done.
    InstallLock lock(LOCK_SH);
    makeDirs(binDir());
    copyEntry(prefix + "/bin/QIR", exe());
    copyTree(prefix + "/lib", root_ + "/lib");
    // The plug-ins directory starts empty. Installed plug-ins are not copied along; a test gets
    // just those it adds.
    makeDirs(pluginsDir());
}

// The directory stays on disk when the current test has failed, so that its log and configuration
// can be read afterwards.
Sandbox::~Sandbox() {
    if (::testing::Test::HasFailure())
        std::fprintf(stderr, "[ e2e ] sandbox kept for inspection: %s\n", root_.c_str());
    else
        removeTree(root_);
}

// Copies from the installed prefix, into the plug-ins directory or into a subdirectory created for
// it. Returns the full path of the copy.
std::string Sandbox::addExamplePlugin(const std::string& name, const std::string& subdir) {
    std::string dir = subdir.empty() ? pluginsDir() : pluginsDir() + "/" + subdir;
    makeDirs(dir);
    std::string to = dir + "/lib" + name + ".so";
    const std::string from = installedPrefix() + "/bin/plugins/lib" + name + ".so";
    if (!pathExists(from))
        throw std::runtime_error("example plug-in not installed: " + from);
    copyEntry(from, to);
    return to;
}

// A non-empty fileStem gives the copy another file name: name "probe" with stem "zz" copies
// libprobe.so to libzz.so. Its contents stay the same, so one plug-in can be present under several
// names.
std::string Sandbox::addTestPlugin(const std::string& name, const std::string& fileStem,
                                   const std::string& subdir) {
    std::string dir = subdir.empty() ? pluginsDir() : pluginsDir() + "/" + subdir;
    makeDirs(dir);
    std::string to = dir + "/lib" + (fileStem.empty() ? name : fileStem) + ".so";
    copyEntry(testPluginPath(name), to);
    return to;
}

// Returns the full paths in the requested order, with the names the files ended up with. The kind
// "example" selects an example plug-in, every other kind a test plug-in. Names must differ: two
// equal ones would share one file, and no order could be reached.
std::vector<std::string> Sandbox::addPluginsInLoadOrder(
    const std::vector<std::pair<std::string, std::string>>& plugins) {
    std::vector<std::string> files;
    for (const auto& [kind, name] : plugins) {
        std::string path = kind == "example" ? addExamplePlugin(name) : addTestPlugin(name);
        files.push_back(path.substr(path.rfind('/') + 1));
    }
    // The directory lists names in an order of its own (creation order on some
    // file systems, name hashes on others); rename each file until it comes
    // after all the ones that must precede it.
    auto position = [&](const std::string& file) {
        // The directory is listed afresh on each call, since a rename can move entries. A name
        // that is not there gets the index past the end.
        auto names = listDir(pluginsDir());
        return std::find(names.begin(), names.end(), file) - names.begin();
    };
    // Only file i is renamed in its round, and it is compared with files 0 to i-1; the first file
    // keeps its name.
    for (size_t i = 1; i < files.size(); ++i) {
        for (int attempt = 0;; ++attempt) {
            bool ok = true;
            for (size_t j = 0; j < i; ++j)
                ok = ok && position(files[j]) < position(files[i]);
            if (ok)
                break;
            // Attempts 0 to 500 allow 501 renames before giving up, so a directory order that
            // never fits cannot hang the test.
            if (attempt > 500)
                throw std::runtime_error("cannot arrange the plug-in load order");
            // Each attempt yields a new name, "libfoo_0.so" and then "libfoo_1.so", which gives
            // the file system another chance to place the entry further back.
            std::string stem = plugins[i].second + "_" + std::to_string(attempt);
            std::string renamed = "lib" + stem + ".so";
            if (::rename((pluginsDir() + "/" + files[i]).c_str(),
                         (pluginsDir() + "/" + renamed).c_str()) != 0)
                throw std::runtime_error(sysError("rename"));
            files[i] = renamed;
        }
    }
    for (auto& f : files)
        f = pluginsDir() + "/" + f;
    return files;
}

void Sandbox::removePluginsDir() {
    removeTree(pluginsDir());
}

// Searches /proc for a child of the service that was started with the argument --qir-plugin-host.
// Zombies are passed over, so a host that has ended but was not yet reaped is not reported.
std::optional<pid_t> pluginHostPid(pid_t service) {
    for (const std::string& name : listDir("/proc")) {
        // Only names made of digits alone are process directories.
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const std::string stat = readFile("/proc/" + name + "/stat");
        // pid (comm) state ppid ...: the command may hold blanks and parentheses.
        const size_t close = stat.rfind(')');
        if (close == std::string::npos)
            continue;
        char state = 0;
        long parent = 0;
        // For "812 (QIR (x)) S 800 ..." the text after the last parenthesis is " S 800 ...", which
        // gives state S and parent 800.
        if (std::sscanf(stat.c_str() + close + 1, " %c %ld", &state, &parent) != 2 ||
            parent != service || state == 'Z')
            continue;
        const std::string cmdline = readFile("/proc/" + name + "/cmdline");
        // The kernel separates arguments with zero bytes. Including one on each side matches a
        // whole argument, not a part of a longer one. The length 19 is given, 17 characters plus
        // two zeros, because a string built from the literal alone would end at its first zero.
        if (cmdline.find(std::string("\0--qir-plugin-host\0", 19)) != std::string::npos)
            return static_cast<pid_t>(std::stol(name));
    }
    return std::nullopt;
}

// The process that runs the plug-in code: the host in process mode, otherwise the service itself.
// The mode comes from the environment, so a plugin_host that a test puts into the configuration
// itself is not noticed here.
pid_t pluginProcessPid(const QirProcess& qir, std::chrono::milliseconds limit) {
    return inHostProcessMode() ? waitPluginHostPid(qir.pid(), limit) : qir.pid();
}

// Polls because the host starts some time after the service. Returns -1 when none appears in time;
// check for it before sending a signal, since kill() takes -1 as every process it may reach.
pid_t waitPluginHostPid(pid_t service, std::chrono::milliseconds limit) {
    std::optional<pid_t> host;
    waitUntil([&] { return (host = pluginHostPid(service)).has_value(); }, limit);
    return host.value_or(-1);
}

// Read once per process, so changing the variable later has no effect. Unset and empty both mean
// that writeConfig() adds no plugin_host line.
const std::string& pluginHostMode() {
    static const std::string mode = [] {
        const char* text = std::getenv("QIR_E2E_PLUGIN_HOST");
        return std::string(text != nullptr ? text : "");
    }();
    return mode;
}

bool inHostProcessMode() {
    return pluginHostMode() == "process";
}

// Replaces the configuration with a [Base] section: the port, then the extra pairs in their order.
// The mode from the environment is added only when the test names no plugin_host of its own, so a
// test can fix the mode for itself.
void Sandbox::writeConfig(int port, const std::vector<std::pair<std::string, std::string>>& extra) {
    std::string text = "[Base]\nport=" + std::to_string(port) + "\n";
    bool hostNamed = false;
    for (const auto& [key, val] : extra) {
        text += key + "=" + val + "\n";
        hostNamed = hostNamed || key == "plugin_host";
    }
    if (!hostNamed && !pluginHostMode().empty())
        text += "plugin_host=" + pluginHostMode() + "\n";
    writeConfigText(text);
}

void Sandbox::writeConfigText(const std::string& text) {
    writeFile(configPath(), text);
}

void Sandbox::removeConfig() {
    ::unlink(configPath().c_str());
}

// Gives a path only when exactly one log file fits the pattern; both none and several give an
// empty string. The whole name has to match, so a file with a further suffix after ".log" does not
// count.
std::string Sandbox::logFilePath() const {
    static const std::regex pattern(R"(QIR_\d{4}-\d{2}-\d{2}_\d{1,2}\.log)");
    std::string found;
    for (const auto& name : listDir(logDir())) {
        if (std::regex_match(name, pattern)) {
            if (!found.empty())
                return "";  // more than one: ambiguous
            found = logDir() + "/" + name;
        }
    }
    return found;
}

// ---------------------------------------------------------------- process

QirProcess::QirProcess(const Sandbox& box, StartOptions opts) {
    // O_NOCTTY keeps the new terminal from becoming the test program's controlling terminal. The
    // slave can be opened only after grantpt() and unlockpt(), and its modes are set before the
    // child exists, so the child finds them in force from its first read.
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0)
        throw std::runtime_error(sysError("posix_openpt"));
    char slaveName[128];
    if (::ptsname_r(master_, slaveName, sizeof slaveName) != 0)
        throw std::runtime_error(sysError("ptsname_r"));
    int slave = ::open(slaveName, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0)
        throw std::runtime_error(sysError("open pty slave"));
    // Line-wise input as on a real terminal, but no echo of what is typed and
    // no processing either way, so lines and output arrive byte for byte.
    struct termios tio {};
    ::tcgetattr(slave, &tio);
    tio.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL | ECHOCTL);
    // With output processing on, the terminal would turn each "\n" into "\r\n", and the console
    // checks, which compare plain line ends, would fail.
    tio.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    tio.c_iflag &= ~static_cast<tcflag_t>(ICRNL);  // a typed CR stays part of the line
    ::tcsetattr(slave, TCSANOW, &tio);

    int errPipe[2];
    if (::pipe2(errPipe, O_CLOEXEC) != 0)
        throw std::runtime_error(sysError("pipe2"));
    errRead_ = errPipe[0];
    // Lets the destructor end the reader's poll(), which has no time limit of its own.
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC);

    qir_test::ChildProcess::Options child;
    child.argv = {box.exe()};
    child.argv.insert(child.argv.end(), opts.args.begin(), opts.args.end());
    child.cwd = opts.cwd.empty() ? box.root() : opts.cwd;
    child.env = opts.env;
    // The console's "cls" runs the terminal reset program, which asks for a
    // terminal type when it knows none.
    if (std::none_of(opts.env.begin(), opts.env.end(),
                     [](const auto& kv) { return kv.first == "TERM"; }))
        child.env.emplace_back("TERM", "dumb");
    child.stdinFd = slave;
    child.stdoutFd = slave;
    child.stderrFd = errPipe[1];
    child.terminalSession = true;
    // The parent's copies of the slave and of the pipe's write end are closed whether or not the
    // start succeeds. If they stayed open, the reader would see no end of output, and waitExit()
    // would use up its whole extra wait.
    try {
        child_ = std::make_unique<qir_test::ChildProcess>(child);
    } catch (...) {
        ::close(slave);
        ::close(errPipe[1]);
        throw;
    }
    ::close(slave);
    ::close(errPipe[1]);
    // Started last, when the descriptors it polls are in place and no later step of the
    // constructor can throw with the thread running.
    reader_ = std::thread([this] { readerLoop(); });
}

// The order matters: let go of the child, wake the reader, join it, and only then close the
// descriptors. Closing them earlier would leave the thread polling numbers that may by then belong
// to other files.
QirProcess::~QirProcess() {
    child_.reset();
    uint64_t one = 1;
    if (::write(wakeFd_, &one, sizeof one) < 0) {
    }
    if (reader_.joinable())
        reader_.join();
    for (int fd : {master_, errRead_, wakeFd_}) {
        if (fd >= 0)
            ::close(fd);
    }
}

void QirProcess::readerLoop() {
    char buf[65536];
    bool outOpen = true, errOpen = true;
    while (outOpen || errOpen) {
        // poll() ignores negative descriptors, so a finished stream drops out while the positions
        // stay fixed: 0 the terminal, 1 the error pipe, 2 the wake-up.
        struct pollfd fds[3] = {{outOpen ? master_ : -1, POLLIN, 0},
                                {errOpen ? errRead_ : -1, POLLIN, 0},
                                {wakeFd_, POLLIN, 0}};
        if (::poll(fds, 3, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (fds[2].revents)
            break;
        for (int i = 0; i < 2; ++i) {
            // Any event leads to a read, not just POLLIN: a hang-up may come alone, and the read
            // then tells whether the stream has ended.
            if (!fds[i].revents)
                continue;
            ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            std::lock_guard<std::mutex> lk(mu_);
            if (n > 0) {
                (i == 0 ? out_ : err_).append(buf, static_cast<size_t>(n));
            } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                // A terminal whose last slave closed reads as EIO.
                (i == 0 ? outOpen : errOpen) = false;
                (i == 0 ? outClosed_ : errClosed_) = true;
            }
            cv_.notify_all();
        }
    }
    // However the loop ended, both streams are marked closed, so that a waiting thread returns at
    // once instead of sitting out its limit.
    std::lock_guard<std::mutex> lk(mu_);
    outClosed_ = errClosed_ = true;
    cv_.notify_all();
}

// Returns a copy taken under the lock, because the reader may be appending at the same time.
std::string QirProcess::output() const {
    std::lock_guard<std::mutex> lk(mu_);
    return out_;
}

std::string QirProcess::errors() const {
    std::lock_guard<std::mutex> lk(mu_);
    return err_;
}

// Returns the position in the whole output, not relative to `from`; pass a later `from` to skip
// older matches. Gives npos when the limit passes or the terminal closes without the text, so a
// crashed service does not cost the full wait.
size_t QirProcess::waitForOutput(const std::string& needle, std::chrono::milliseconds limit,
                                 size_t from) const {
    std::unique_lock<std::mutex> lk(mu_);
    size_t pos = std::string::npos;
    cv_.wait_for(lk, limit, [&] {
        pos = out_.size() > from ? out_.find(needle, from) : std::string::npos;
        return pos != std::string::npos || outClosed_;
    });
    return pos;
}

// Searches from the beginning every time, so a text already reported once is found again.
size_t QirProcess::waitForErrors(const std::string& needle, std::chrono::milliseconds limit) const {
    std::unique_lock<std::mutex> lk(mu_);
    size_t pos = std::string::npos;
    cv_.wait_for(lk, limit, [&] {
        pos = err_.find(needle);
        return pos != std::string::npos || errClosed_;
    });
    return pos;
}

bool QirProcess::waitReady(std::chrono::milliseconds limit) const {
    return waitForOutput("IOEngine Accept running...", limit) != std::string::npos;
}

// Sends exactly these bytes, so a test can type part of a line. write() may accept fewer than
// asked, and the loop goes on from there.
void QirProcess::typeRaw(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(master_, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw std::runtime_error(sysError("write to terminal"));
        }
        done += static_cast<size_t>(n);
    }
}

// The line end has to be "\n": the terminal does not translate a carriage return, which would stay
// in the line.
void QirProcess::typeLine(const std::string& line) {
    typeRaw(line + "\n");
}

// Returns the raw wait status, or nothing when the process is still running at the limit. Once the
// status is known, later calls return it without waiting.
std::optional<int> QirProcess::waitExit(std::chrono::milliseconds limit) {
    if (child_->status())
        return child_->status();
    const std::optional<int> status = child_->wait(limit);
    if (status) {
        // Let the reader collect what the process wrote last.
        std::unique_lock<std::mutex> lk(mu_);
        // Bounded, because a process started by the service may still hold the streams open after
        // the service has ended.
        cv_.wait_for(lk, 3s, [&] { return outClosed_ && errClosed_; });
    }
    return status;
}

// Not a pure query: it collects the exit status, and when the process has just ended it can take
// up to three seconds for the remaining output.
bool QirProcess::running() {
    return !waitExit(0ms).has_value();
}

// The status is checked first because the system may give the number of a reaped process to
// another one.
void QirProcess::kill() {
    if (child_->status())
        return;
    ::kill(child_->pid(), SIGKILL);
    waitExit(10s);
}

namespace {
// A "Name:   N kB" field of /proc/PID/status, in KiB; -1 when unknown.
long procStatusKiB(pid_t pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        // The colon makes the field name match in full. For "VmRSS:    5120 kB" atol() skips the
        // blanks and stops before the unit, giving 5120.
        if (line.rfind(field + ":", 0) == 0)
            return std::atol(line.c_str() + field.size() + 1);
    }
    return -1;
}
}  // namespace

long residentKiB(pid_t pid) {
    return procStatusKiB(pid, "VmRSS");
}

// The highest resident size so far, which does not fall when memory is released. The unit is the
// same as in residentKiB().
long peakResidentKb(pid_t pid) {
    return procStatusKiB(pid, "VmHWM");
}

void expectCleanExit(QirProcess& qir, std::chrono::milliseconds limit) {
    auto status = qir.waitExit(limit);
    if (!status) {
        // Shows at most the last 3000 bytes: of 10000, those from position 7000 on.
        ADD_FAILURE() << "QIR did not end within " << limit.count() << " ms; killed it.\n"
                      << "--- output tail:\n"
                      << qir.output().substr(qir.output().size() > 3000 ? qir.output().size() - 3000
                                                                        : 0);
        qir.kill();
        return;
    }
    EXPECT_TRUE(WIFEXITED(*status)) << "QIR ended by signal " << WTERMSIG(*status);
    if (WIFEXITED(*status)) {
        EXPECT_EQ(WEXITSTATUS(*status), 0);
    }
}

void stopViaConsole(QirProcess& qir) {
    qir.typeLine("stop");
    expectCleanExit(qir);
}

// ---------------------------------------------------------------- network

int freePort() {
    // The port is not kept for the caller. Another process can take it before the service binds,
    // which is why startQir() retries.
    return qir_test::freeTcpPort("0.0.0.0");
}

// Reads the kernel's table of IPv4 sockets and keeps those whose local port is the service's. The
// client end of a loopback connection has that port as its remote one and is not counted.
ServiceQueues serviceQueues(int port) {
    ServiceQueues queues;
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the header
    while (std::getline(table, line)) {
        // slot local remote state tx_queue:rx_queue ...
        std::istringstream fields(line);
        std::string slot, local, remote, state, sizes;
        fields >> slot >> local >> remote >> state >> sizes;
        const size_t colon = local.find(':');
        // Ports are hexadecimal: "0100007F:1F90" stands for port 8080.
        if (colon == std::string::npos || std::stoi(local.substr(colon + 1), nullptr, 16) != port)
            continue;
        // The part after the colon is the receive queue, also hexadecimal: "00000000:0000001E"
        // means 30 bytes not yet read.
        const unsigned long received = std::stoul(sizes.substr(sizes.find(':') + 1), nullptr, 16);
        if (state == "0A")  // listening: its receive queue holds connections
            queues.acceptQueue = static_cast<int>(received);
        else if (state == "01") {  // established
            ++queues.connections;
            queues.unreadBytes += received;
        }
    }
    return queues;
}

// Judges from outside the service: a complete request is answered, and then the established
// connections have no bytes left in the kernel's receive queues, so the service has read what
// earlier connections sent.
void expectHandedToAGatherer(int port) {
    const HttpResponse r = httpExchange(port, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(r.parsed && r.closed) << "the worker did not answer: " << r.error << "\n" << r.raw;
    EXPECT_TRUE(waitUntil([&] { return serviceQueues(port).unreadBytes == 0; }, 10s))
        << "bytes the service has not read";
}

// Compares names with their exact case and returns the first match. A missing header and an empty
// one both give an empty string.
std::string HttpResponse::header(const std::string& name) const {
    for (const auto& [k, v] : headers) {
        if (k == name)
            return v;
    }
    return "";
}

// Reads the number after the first blank, 404 in "HTTP/1.1 404 Not Found"; -1 when there is no
// blank.
int HttpResponse::statusCode() const {
    auto sp = statusLine.find(' ');
    return sp == std::string::npos ? -1 : std::atoi(statusLine.c_str() + sp + 1);
}

HttpResponse parseResponse(std::string raw) {
    HttpResponse r;
    r.raw = std::move(raw);
    size_t end = r.raw.find("\r\n\r\n");
    // Without the blank line that ends the headers, `parsed` stays false and only `raw` is filled.
    if (end == std::string::npos)
        return r;
    size_t lineEnd = r.raw.find("\r\n");
    r.statusLine = r.raw.substr(0, lineEnd);
    size_t pos = lineEnd + 2;
    // The last header's line end is where `end` points, so the step past it leaves the loop. An
    // answer without headers starts beyond `end` and skips the loop.
    while (pos < end) {
        size_t e = r.raw.find("\r\n", pos);
        std::string line = r.raw.substr(pos, e - pos);
        size_t colon = line.find(':');
        std::string name = line.substr(0, colon);
        std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        r.headers.emplace_back(name, value);
        pos = e + 2;
    }
    std::string rest = r.raw.substr(end + 4);
    std::string cl = r.header("Content-Length");
    // With Content-Length 5 and "helloXY" the body is "hello" and "XY" is trailing. Without the
    // header everything is body. A body cut short is still parsed; expectHeaders() finds it by
    // comparing the length with the announced one.
    size_t len = cl.empty() ? rest.size() : std::min<size_t>(std::stoul(cl), rest.size());
    r.body = rest.substr(0, len);
    r.trailing = rest.substr(len);
    r.parsed = true;
    return r;
}

Connection Connection::open(const std::string& host, int port, std::string* error) {
    // release() hands the descriptor to the Connection, so the temporary does not close it.
    return Connection(qir_test::connectTo(host, port, qir_test::kSocketTimeout, error).release());
}

bool Connection::sendAll(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL turns a connection closed by the service into an error return; otherwise
        // SIGPIPE would end the whole test program.
        ssize_t n = ::send(fd(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// Closes the sending direction only: the service sees the end of the input, and its answer can
// still be read.
void Connection::shutdownWrite() {
    ::shutdown(fd(), SHUT_WR);
}

void Connection::abort() {
    if (!valid())
        return;
    // Lingering switched on with zero seconds makes close() reset the connection instead of ending
    // it in the normal way.
    struct linger lg = {1, 0};
    ::setsockopt(fd(), SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    close();
}

void Connection::close() {
    socket_.reset();
}

// The limit covers the whole answer, not each read. Whatever arrived is parsed even after a
// time-out or an error, and `closed` and `error` tell how reading ended.
HttpResponse Connection::readAll(std::chrono::milliseconds limit) {
    std::string raw;
    bool closed = false;
    std::string error;
    const auto deadline = Clock::now() + limit;
    char buf[65536];
    while (!closed && error.empty()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            error = "no close within " + std::to_string(limit.count()) + " ms";
            break;
        }
        struct pollfd p = {fd(), POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            continue;
        ssize_t n = ::recv(fd(), buf, sizeof buf, 0);
        if (n > 0)
            raw.append(buf, static_cast<size_t>(n));
        else if (n == 0)
            closed = true;
        else if (errno == ECONNRESET) {
            // A reset counts as closed, but the error text stays, so a check can tell it from an
            // orderly end.
            closed = true;
            error = "connection reset";
        } else if (errno != EINTR) {
            error = sysError("recv");
        }
    }
    HttpResponse resp = parseResponse(std::move(raw));
    resp.closed = closed;
    resp.error = error;
    return resp;
}

HttpResponse httpExchange(int port, const std::string& bytes, std::chrono::milliseconds limit) {
    std::string error;
    Connection c = Connection::open("127.0.0.1", port, &error);
    if (!c.valid()) {
        HttpResponse r;
        r.error = error;
        return r;
    }
    // The service may answer and close before it has taken the whole request, so an answer is
    // still looked for. "send failed" is used only when reading found no error of its own.
    if (!c.sendAll(bytes)) {
        HttpResponse r = c.readAll(limit);
        if (r.error.empty())
            r.error = "send failed";
        return r;
    }
    return c.readAll(limit);
}

// Each line in extraHeaders must bring its own "\r\n". The length counts bytes, not characters.
std::string postRequest(const std::string& body, const std::string& extraHeaders,
                        const std::string& version) {
    return "POST / " + version + "\r\nHost: 127.0.0.1\r\n" + extraHeaders +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

HttpResponse postJson(int port, const std::string& body, const std::string& extraHeaders) {
    return httpExchange(port, postRequest(body, extraHeaders));
}

// ---------------------------------------------------------------- answers

std::string jsonString(const std::string& text) {
    std::string out = "\"";
    // Unsigned, so that bytes of 0x80 and above are not negative and do not fall below 0x20; UTF-8
    // text passes through unchanged.
    for (unsigned char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                if (c < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

std::string faultMessage(int code, const std::string& faultString) {
    return "Error " + std::to_string(code) + " fault  [no subcode]\n\"" + faultString +
           "\"\nDetail: [no detail]\n";
}

// The order of the members and the absence of blanks count, because expectFault() compares the
// whole body byte for byte.
std::string faultBody(const std::string& taskid, const std::string& funcname, int code,
                      const std::string& msg) {
    return "{\"taskid\":" + jsonString(taskid) + ",\"funcname\":" + jsonString(funcname) +
           ",\"code\":" + std::to_string(code) + ",\"data\":\"\",\"msg\":" + jsonString(msg) + "}";
}

// Lines that do not have the log's layout are left out without a report.
std::vector<LogEntry> logEntries(const Sandbox& box) {
    std::vector<LogEntry> out;
    for (const auto& l : lines(readFile(box.logFilePath()))) {
        std::string level;
        if (auto m = logMessage(l, &level))
            out.push_back({level, *m});
    }
    return out;
}

std::string dump(const std::vector<LogEntry>& entries) {
    std::string out;
    for (const auto& e : entries)
        out += e.level + ":" + e.message + "\n";
    return out;
}

// Reads a hexadecimal signal mask from a /proc status file; nothing when the field is missing.
// stoull() skips the tab after the colon.
std::optional<unsigned long long> signalSet(const std::string& statusPath,
                                            const std::string& field) {
    for (const auto& l : lines(readFile(statusPath))) {
        if (l.rfind(field + ":", 0) == 0)
            return std::stoull(l.substr(field.size() + 1), nullptr, 16);
    }
    return std::nullopt;
}

// Signal n is bit n-1: the mask 4002 (hexadecimal) holds signals 2 and 15. signo has to start at
// 1, as 0 would shift by a negative count.
bool hasSignal(unsigned long long set, int signo) {
    return ((set >> (signo - 1)) & 1) != 0;
}

int faultStatusFor(long long code) {
    switch (code) {
        case -7010:
            return 403;
        case -7011:
            return 401;
        case -7012:  // the plug-in host ended during the call
            return 502;
        case -7013:  // no worker was free in time
            return 503;
        case -7014:  // a plug-in call ran past its time-out in the host
            return 504;
        case 5:   // no JSON text
        case 14:  // no body
        case 29:  // HTTP that gSOAP cannot read
        case 48:  // no UTF-8
        case 50:  // nested too deep
            return 400;
        case 20:
            return 413;
        case 31:
            return 415;
        case 15:
        case 16:
        case 17:
        case 18:
        case 19:
            return 405;
        default:
            // Codes that are themselves HTTP error statuses pass through, 404 giving 404; anything
            // else without a case above, such as 600 or -1, gives 500.
            return code >= 400 && code <= 599 ? static_cast<int>(code) : 500;
    }
}

namespace {

void expectHeaders(const HttpResponse& r, const std::string& contentType,
                   const std::string& connection, bool allow = false) {
    // The whole list is compared in order, so an additional, missing or moved header fails the
    // check.
    std::vector<std::pair<std::string, std::string>> expected = {
        {"Server", "gSOAP/2.8"},
        {"X-Frame-Options", "SAMEORIGIN"},
        {"Content-Type", contentType},
        {"Content-Length", std::to_string(r.body.size())},
        {"Connection", connection}};
    if (allow) {
        // Position 4 lies after Content-Length and before Connection.
        expected.insert(expected.begin() + 4, {"Allow", "POST, OPTIONS"});
    }
    EXPECT_EQ(r.headers, expected) << "raw answer:\n" << r.raw;
    EXPECT_EQ(r.trailing, "") << "bytes after the announced body";
    EXPECT_TRUE(r.closed) << "connection not closed after the answer: " << r.error;
}

}  // namespace

// Returns the fault's code, or nothing when the answer is no fault object, in which case the
// failure is already recorded. Wrong status lines or headers are recorded too, but the code is
// still returned.
std::optional<long long> checkFault(const HttpResponse& r) {
    EXPECT_TRUE(r.parsed) << "no complete HTTP answer (" << r.error << "), got:\n" << r.raw;
    if (!r.parsed)
        return std::nullopt;
    rapidjson::Document doc;
    doc.Parse(r.body.c_str(), r.body.size());
    const char* names[] = {"taskid", "funcname", "code", "data", "msg"};
    bool shape = !doc.HasParseError() && doc.IsObject() && doc.MemberCount() == 5;
    if (shape) {
        int i = 0;
        for (auto m = doc.MemberBegin(); m != doc.MemberEnd(); ++m, ++i)
            shape = shape && std::string(m->name.GetString()) == names[i];
        // `shape &&` comes first for a reason: looking up a member that does not exist is an
        // assertion failure in RapidJSON.
        shape = shape && doc["taskid"].IsString() && doc["funcname"].IsString() &&
                doc["code"].IsInt64() && doc["data"].IsString() &&
                std::string(doc["data"].GetString()).empty() && doc["msg"].IsString();
    }
    EXPECT_TRUE(shape) << "not a fault object: " << r.body;
    if (!shape)
        return std::nullopt;
    long long code = doc["code"].GetInt64();
    // The service's contexts carry no SOAP version, so every fault text starts so.
    const std::string msgStart = "Error " + std::to_string(code) + " fault ";
    EXPECT_EQ(std::string(doc["msg"].GetString()).rfind(msgStart, 0), 0u)
        << "fault text does not start with \"" << msgStart << "\": " << doc["msg"].GetString();
    // A status every client reads, with its reason phrase.
    const int status = faultStatusFor(code);
    // The blank after the number makes it match as a whole number.
    EXPECT_EQ(r.statusLine.rfind("HTTP/1.1 " + std::to_string(status) + " ", 0), 0u)
        << "status line " << r.statusLine << " for the code " << code;
    EXPECT_GT(r.statusLine.size(), std::string("HTTP/1.1 400 ").size()) << "no reason phrase";
    expectHeaders(r, "application/json; charset=utf-8", "close", status == 405);
    return code;
}

void expectFault(const HttpResponse& r, int code, const std::string& body) {
    auto got = checkFault(r);
    EXPECT_EQ(got, std::optional<long long>(code));
    EXPECT_EQ(r.body, body);
}

// ASSERT_TRUE leaves only this function; the calling test goes on.
void expectOk(const HttpResponse& r, const std::string& body, const std::string& connectionHeader) {
    ASSERT_TRUE(r.parsed) << "no complete HTTP answer (" << r.error << "), got:\n" << r.raw;
    EXPECT_EQ(r.statusLine, "HTTP/1.1 200 OK") << r.raw;
    expectHeaders(r, "application/json; charset=utf-8", connectionHeader);
    EXPECT_EQ(r.body, body);
}

// The echo function is expected to answer with the request itself, so one string serves as both.
// Meant for use after a disturbed request, to show that the service still works.
void expectEchoServed(int port, const std::string& extraHeaders) {
    const std::string req = R"({"funcname":"echo","taskid":"next"})";
    SCOPED_TRACE("the next request is still served");
    expectOk(postJson(port, req, extraHeaders), req);
}

// ---------------------------------------------------------------- console

size_t expectConsoleBlock(QirProcess& qir, const std::string& line, const std::string& body,
                          std::chrono::milliseconds limit) {
    // Taken before typing, so an earlier block of the same command cannot be mistaken for the new
    // one.
    const size_t from = qir.output().size();
    qir.typeLine(line);
    const std::string head = "command = " + line + "\n==\n";
    size_t at = qir.waitForOutput(head, limit, from);
    if (at == std::string::npos) {
        ADD_FAILURE() << "no console block for \"" << line << "\"; output since typing:\n"
                      << qir.output().substr(from);
        return std::string::npos;
    }
    const std::string expected = head + body + "\n\n";
    // The result is not used: if the block is incomplete, the comparison below fails and shows
    // what did arrive.
    qir.waitForOutput(expected, 5s, at);
    const std::string out = qir.output();
    const std::string got = out.substr(at, expected.size() + 200);
    EXPECT_EQ(got.substr(0, expected.size()), expected)
        << "console block for \"" << line << "\" differs";
    // What precedes "command = ": the banner and the time line.
    static const std::regex banner("\n\n={54}\ntime = [^\n]*\n$");
    // At most 200 bytes before the block are examined, and the pattern's final $ ties the header
    // directly to "command = ".
    const size_t start = at > 200 ? at - 200 : 0;
    EXPECT_TRUE(std::regex_search(out.substr(start, at - start), banner))
        << "header before \"" << head << "\" is:\n"
        << out.substr(start, at - start);
    return at + expected.size();
}

std::optional<std::string> consoleBody(QirProcess& qir, const std::string& line,
                                       std::chrono::milliseconds limit) {
    const size_t from = qir.output().size();
    qir.typeLine(line);
    const std::string head = "command = " + line + "\n==\n";
    size_t at = qir.waitForOutput(head, limit, from);
    if (at == std::string::npos) {
        ADD_FAILURE() << "no console block for \"" << line << "\"";
        return std::nullopt;
    }
    const size_t start = at + head.size();
    // The body's lines end in a line end; two more close the block.
    size_t end = qir.waitForOutput("\n\n", 5s, start);
    if (end == std::string::npos) {
        ADD_FAILURE() << "console block for \"" << line << "\" does not end";
        return std::nullopt;
    }
    // The search stops at the body's own last line end, which is put back: "a\nb" becomes
    // "a\nb\n". An empty body stays empty.
    return qir.output().substr(start, end - start) + (end > start ? "\n" : "");
}

// ---------------------------------------------------------------- plug-in records

std::vector<std::string> recordedLines(const std::string& path) {
    return lines(readFile(path));
}

// ---------------------------------------------------------------- logs

std::vector<std::string> lines(const std::string& text) {
    return qir_test::splitAt(text, '\n', true);
}

// Returns the text after the level when the whole line fits the layout. `level` may be null and is
// left alone when the line does not fit.
std::optional<std::string> logMessage(const std::string& line, std::string* level) {
    static const std::regex layout(
        "\\[(0[1-9]|1[0-2])/(0[1-9]|[12][0-9]|3[01])/[0-9]{4} ([01][0-9]|2[0-3]):[0-5][0-9]:[0-5]"
        "[0-9]\\.[0-9]{3}\\]  Thread Id: [0-9]+, "
        "(LLAll\t\t\t|LLDebug\t\t|LLWarnings\t|LLError\t\t|LLCritical\t|LLFatal\t\t|LLTraceIn\t\t|"
        "LLTraceOut\t|LLInfo\t\t|LLOFF\t\t\t):(.*)");
    std::smatch m;
    if (!std::regex_match(line, m, layout))
        return std::nullopt;
    if (level) {
        *level = m[4].str();
        // The level is padded with tabs in the log, "LLInfo" with two of them; cutting at the
        // first tab leaves the bare name.
        level->erase(level->find('\t'));
    }
    return m[5].str();
}

// ---------------------------------------------------------------- fixture

std::unique_ptr<QirProcess> QirTest::startQir(
    const std::vector<std::pair<std::string, std::string>> extraConfig, StartOptions opts) {
    // Up to three starts, each with a new port and a rewritten configuration. Only a failed bind
    // leads to another attempt; any other failed start is reported at once and gives a null
    // pointer, which the caller has to check.
    for (int attempt = 0; attempt < 3; ++attempt) {
        port = freePort();
        box.writeConfig(port, extraConfig);
        auto qir = std::make_unique<QirProcess>(box, opts);
        if (qir->waitReady())
            return qir;
        // Someone took the port between the probe and the bind: try another.
        if (qir->errors().find("bind failed in soap_bind()") != std::string::npos) {
            // Gives the failed process time to end before the next round rewrites the
            // configuration in the same sandbox.
            qir->waitExit(10s);
            continue;
        }
        ADD_FAILURE() << "QIR did not start.\n--- output:\n"
                      << qir->output() << "\n--- errors:\n"
                      << qir->errors();
        return nullptr;
    }
    ADD_FAILURE() << "no free port for QIR";
    return nullptr;
}

}  // namespace qir_e2e
