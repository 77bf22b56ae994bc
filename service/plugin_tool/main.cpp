// qir-plugin: runs and checks QIR plug-ins without the service, on the
// service's own plug-in manager and request session.
#include "service/plugin_tool/InMemorySession.h"
#include "service/plugin_tool/JsonText.h"
#include "service/plugin_tool/PluginChecker.h"
#include "service/plugin_tool/PluginPath.h"
#include "service/plugins/CommandLine.h"
#include "service/plugins/SDKManager.h"

#include "mylib/myStdCoutScopeGuard.h"

#include <qir/plugin.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

namespace {

const int kExitOk = 0;
const int kExitFault = 1;
// Shares the value 2 with kExitUsage, as the help texts promise, so only the text on standard
// error tells the two cases apart.
const int kExitNotLoaded = 2;
const int kExitUsage = 2;

const char* const kUsage =
    "Usage: qir-plugin COMMAND ...\n"
    "Runs and checks plug-ins of the QIR service without the service.\n"
    "\n"
    "  call LIB... [JSON...]      serve requests through the plug-ins\n"
    "  command LIB... -- LINE     send an operator console line\n"
    "  check LIB [JSON...]        check a plug-in against the host's contract\n"
    "\n"
    "qir-plugin COMMAND --help describes each. Plug-in log lines (qir_log) go to\n"
    "standard error.\n";

// Goes to standard output when asked for and to standard error when no library is given. It states
// the exit statuses and the splitting rule, so it must change together with runCall and splitArgs.
const char* const kCallHelp =
    "Usage: qir-plugin call LIB... [JSON...]\n"
    "Loads the libraries in this order, sends \"init\" as the service does, serves\n"
    "each JSON argument as a client request (each non-empty line of standard input\n"
    "when there is none) and prints, one per line, exactly the body the service\n"
    "would answer with: the result, or the fault object with its code. Then sends\n"
    "\"deinit\". The first argument that begins with '{' or '[' and everything\n"
    "after it are requests; \"--\" also ends the libraries.\n"
    "Exit status: 0 every request was handled, 1 a request got a fault,\n"
    "2 a library could not be loaded (the loader's text on standard error) or the\n"
    "arguments are wrong.\n";

const char* const kCommandHelp =
    "Usage: qir-plugin command LIB... -- LINE\n"
    "Loads the libraries, sends \"init\", sends LINE (the words after \"--\", joined\n"
    "by spaces) as the console's \"command\" message, then \"deinit\".\n"
    "Exit status: 0, or 2 when a library could not be loaded or the arguments are\n"
    "wrong.\n";

const char* const kCheckHelp =
    "Usage: qir-plugin check LIB [JSON...]\n"
    "Checks one plug-in against the host's contract and prints one line per check,\n"
    "PASS, WARN or FAIL with a reason: it exports metaCall with C linkage, loads\n"
    "with immediate binding, survives \"init\", \"command\" and \"deinit\" and passes\n"
    "them on, declines an unknown funcname. Each JSON argument is a sample request\n"
    "(an object with \"funcname\"): requests of odd shape with its funcname must be\n"
    "answered without a crash, with a result the service can send, and the sample\n"
    "must get the same answer from 8 threads at once. Plug-in code runs in child\n"
    "processes: a crash is a FAIL of the check it happened in.\n"
    "Exit status: 0 no check failed, 1 a check failed, 2 wrong arguments.\n";

// --help or -h before any "--".
bool wantsHelp(const std::vector<std::string>& args) {
    // The scan ends at "--" so that words meant for a plug-in are left alone: "command liba.so --
    // --help" sends "--help" as the console line.
    for (const std::string& a : args) {
        if (a == "--") {
            return false;
        }
        if (a == "--help" || a == "-h") {
            return true;
        }
    }
    return false;
}

bool looksLikeJson(const std::string& arg) {
    // Looks at the first non-blank character only, so malformed JSON still counts as a request and
    // is not taken for a library path. A blank argument gives npos and is tested before it is used
    // as an index.
    const size_t first = arg.find_first_not_of(" \t\r\n");
    return first != std::string::npos && (arg[first] == '{' || arg[first] == '[');
}

// Libraries before the first request (or "--"); the rest after it.
void splitArgs(const std::vector<std::string>& args, std::vector<std::string>& libraries,
               std::vector<std::string>& rest, bool& sawSeparator) {
    sawSeparator = false;
    size_t i = 0;
    for (; i < args.size(); ++i) {
        if (args[i] == "--") {
            sawSeparator = true;
            // Steps over the separator so that it does not become the first request or word.
            ++i;
            break;
        }
        // Unlike "--", the JSON argument stays at index i and so becomes the first element of
        // rest. For "liba.so {} --" the libraries are "liba.so", rest is "{}" and "--", and
        // sawSeparator stays false.
        if (looksLikeJson(args[i])) {
            break;
        }
        libraries.push_back(args[i]);
    }
    rest.assign(args.begin() + static_cast<long>(i), args.end());
}

// Loads the libraries into the manager and sends "init"; false (with the
// reason on standard error) when one does not load.
bool loadLibraries(SDKManager& plugins, const std::vector<std::string>& libraries) {
    // The paths are all examined before the manager gets the first one, so a bad name at the end
    // of the list stops the command before a library is loaded. The order is kept, which makes
    // paths[i] belong to libraries[i].
    std::vector<std::string> paths;
    for (const std::string& lib : libraries) {
        const std::string problem = qirplugin::pluginPathProblem(lib);
        if (!problem.empty()) {
            std::cerr << "qir-plugin: cannot load " << lib << ": " << problem << std::endl;
            return false;
        }
        paths.push_back(qirplugin::loaderPath(lib));
    }
    if (!plugins.loadModules(paths)) {
        // Libraries load in the order given, so the number loaded is the index of the one that
        // failed: with three libraries and a failure in the second, one is loaded and libraries[1]
        // is named.
        const size_t failed = plugins.loadedModules().size();
        std::cerr << "qir-plugin: cannot load " << libraries[failed] << ": "
                  << plugins.lastLoadError() << std::endl;
        // The libraries loaded so far got no "init", so they get no "deinit"
        // either; they are closed when the program ends.
        return false;
    }
    return true;
}

// Prints one answer's body as a line under the standard-output lock.
void printLine(const std::string& text) {
    const mylib::StdoutLock output;
    // Written by length, so a zero byte inside the body does not cut the answer short.
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    // Flushed per answer, so a program reading through a pipe gets it before it sends the next
    // request.
    std::fflush(stdout);
}

int runCall(const std::vector<std::string>& args, SDKManager& plugins) {
    if (wantsHelp(args)) {
        std::cout << kCallHelp;
        return kExitOk;
    }
    std::vector<std::string> libraries;
    std::vector<std::string> requests;
    bool separator = false;
    splitArgs(args, libraries, requests, separator);
    if (libraries.empty()) {
        std::cerr << kCallHelp;
        return kExitUsage;
    }
    if (!loadLibraries(plugins, libraries)) {
        return kExitNotLoaded;
    }
    // Once a request sets this to kExitFault it stays so; later successes do not reset it, and the
    // remaining requests are still served.
    int status = kExitOk;
    auto serve = [&status, &plugins](const std::string& request) {
        const qirplugin::InMemorySession::Answer answer =
            qirplugin::InMemorySession::serve(plugins, request);
        printLine(answer.body);
        if (answer.status != 200) {
            status = kExitFault;
        }
    };
    // "call liba.so --" leaves no requests either, so it reads standard input too.
    if (!requests.empty()) {
        for (const std::string& request : requests) {
            serve(request);
        }
    } else {
        std::string line;
        while (std::getline(std::cin, line)) {
            // getline removes the '\n' but leaves the '\r' of a CRLF line, so '\r' counts as blank
            // here.
            if (line.find_first_not_of(" \t\r") != std::string::npos) {
                serve(line);
            }
        }
    }
    // Comes after the last answer because it ends the plug-ins' work. The returns above it happen
    // before a successful load and do not need it.
    plugins.unloadAll();
    return status;
}

int runCommand(const std::vector<std::string>& args, SDKManager& plugins) {
    if (wantsHelp(args)) {
        std::cout << kCommandHelp;
        return kExitOk;
    }
    std::vector<std::string> libraries;
    std::vector<std::string> words;
    bool separator = false;
    splitArgs(args, libraries, words, separator);
    // The separator is required here, unlike in runCall. A JSON-like argument ahead of "--" ends
    // the split early with separator still false, so that also ends in the usage text.
    if (libraries.empty() || !separator || words.empty()) {
        std::cerr << kCommandHelp;
        return kExitUsage;
    }
    std::string line;
    for (const std::string& w : words) {
        // "pause" and "now" become "pause now"; no space goes in while the line is still empty.
        line += (line.empty() ? "" : " ") + w;
    }
    // Only a note: the line is sent to the plug-ins all the same, so a line such as "-x" can be
    // tried here although the console would hold it back.
    if (!IsCmdInArea(line)) {
        std::cerr << "qir-plugin: note: the console passes on only lines that begin with a "
                     "digit or a character in 'A'..'z'"
                  << std::endl;
    }
    // Done after the argument checks, so a usage mistake runs no plug-in code.
    if (!loadLibraries(plugins, libraries)) {
        return kExitNotLoaded;
    }
    value message;
    message["funcname"] = "command";
    message["params"]["command"] = line;
    // The null result says that no answer is wanted; the exit status does not depend on what the
    // plug-ins make of the line.
    plugins.metaCall(message, nullptr);
    plugins.unloadAll();
    return kExitOk;
}

int runCheck(const std::vector<std::string>& args, SDKManager& plugins) {
    if (wantsHelp(args)) {
        std::cout << kCheckHelp;
        return kExitOk;
    }
    // The library must come first and everything after it is a sample; splitArgs is not used, so
    // "--" has no special meaning here.
    if (args.empty() || looksLikeJson(args[0])) {
        std::cerr << kCheckHelp;
        return kExitUsage;
    }
    std::vector<std::string> samples(args.begin() + 1, args.end());
    for (const std::string& sample : samples) {
        // A fresh context for each sample, declared before the value that is built on it so that
        // it is destroyed after it.
        qirplugin::ScopedSoap ctx;
        value v(ctx.get());
        const value& req = v;
        // The order matters: the text must parse before its type is asked for, and be an object
        // before a member is looked up. This meets the checker's precondition, and one bad sample
        // stops the command before a check runs.
        if (!qirplugin::readJson(ctx.get(), sample, v) || !req.is_struct() ||
            !req.has("funcname")) {
            std::cerr << "qir-plugin: a sample request must be a JSON object with \"funcname\": "
                      << sample << std::endl;
            return kExitUsage;
        }
    }
    // The manager is handed over with nothing loaded, since the checks load the library themselves
    // in child processes.
    qirplugin::PluginChecker checker(plugins, args[0], samples);
    int pass = 0;
    int warn = 0;
    int fail = 0;
    // run has already printed each result line by the time it returns, so the loop only counts.
    // The conditional yields one of the three counters itself, not a copy, which is why ++ can be
    // applied to it.
    for (const qirplugin::PluginChecker::Result& r : checker.run(std::cout)) {
        (r.status == qirplugin::PluginChecker::kPass   ? pass
         : r.status == qirplugin::PluginChecker::kWarn ? warn
                                                       : fail)++;
    }
    std::cout << "qir-plugin check " << args[0] << ": " << pass << " passed, " << warn
              << " warnings, " << fail << " failed" << std::endl;
    // Warnings show in the summary but do not change the exit status: 5 passed, 2 warnings and 0
    // failed gives 0.
    return fail > 0 ? kExitFault : kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
    // Set before a plug-in can be loaded, so that log lines go to standard error from the start
    // and do not mix with the answers on standard output.
    qir_set_log_sink(qir_log_to_stderr);
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) {
        std::cerr << kUsage;
        return kExitUsage;
    }
    const std::string command = args[0];
    // The command word is removed, so for the run functions args[0] is the first argument after
    // it.
    args.erase(args.begin());
    // The plug-ins a command loads; their libraries are closed when main returns.
    SDKManager plugins;
    if (command == "call") {
        return runCall(args, plugins);
    }
    if (command == "command") {
        return runCommand(args, plugins);
    }
    if (command == "check") {
        return runCheck(args, plugins);
    }
    // Help that was asked for goes to standard output with status 0; the same text after a mistake
    // goes to standard error with status 2.
    if (command == "--help" || command == "-h" || command == "help") {
        std::cout << kUsage;
        return kExitOk;
    }
    std::cerr << "qir-plugin: unknown command " << command << "\n" << kUsage;
    return kExitUsage;
}
