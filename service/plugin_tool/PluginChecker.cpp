/*
 * Judges one plug-in library by running it in child processes and prints a verdict for each check
 * as soon as it is known. run goes from loading to the service's messages to the sample requests,
 * and stops after the loading checks when one of them fails. runGroup forks for each group of
 * checks; in the child a check method loads the library and sends its verdicts through Reporter as
 * text lines, which the parent pairs by position with the group's check names. A check method must
 * therefore report once per name, in the order run lists them. Loading changes the child's copy of
 * the SDK manager, so each group starts afresh and a crash costs one group.
 */
#include "service/plugin_tool/PluginChecker.h"

#include "service/plugin_tool/JsonText.h"
#include "service/plugin_tool/OddRequests.h"
#include "service/plugin_tool/PluginPath.h"
#include "service/plugins/PluginSdkVersion.h"
#include "service/plugins/SDKManager.h"

#include "mylib/myLibraryLoader.h"
#include "mylib/port.h"

#include <qir/plugin.h>

#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <ostream>
#include <set>
#include <thread>

namespace qirplugin {

namespace {

// The number 8 is also written out in check names in run and in the step text of checkThreads, so
// a change here has to be made there too.
const int kThreads = 8;
// With 8 threads this makes 200 concurrent calls, besides the single calls before and after them.
const int kCallsPerThread = 25;
const char* const kCommandLine = "qir-plugin-check";
const char* const kUnknownRequest =
    "{\"funcname\":\"qir-plugin-check.no-such-function\",\"taskid\":\"1\",\"params\":{}}";

// The mangled name of metaCall(value, value*) without extern "C".
const char* const kCxxMetaCall = "_Z8metaCall5valuePS_";

// True for the two codes by which a plug-in takes a message as its own, with success or with
// failure; with any other code the message counts as left to the next plug-in.
bool claims(int rc) {
    return rc == QIR_HANDLED || rc == QIR_FAILED;
}

std::string quoted(const std::string& text) {
    return "\"" + text + "\"";
}

// At most n bytes of text, marked when cut.
std::string shortened(const std::string& text, size_t n = 120) {
    return text.size() <= n ? text : text.substr(0, n) + "...";
}

// One line: no tabs or line breaks.
std::string oneLine(std::string text) {
    // The child's report lines use tabs between fields and a line break as the end, so either one
    // inside a reason would shift or split what runGroup parses.
    for (char& c : text) {
        if (c == '\n' || c == '\r' || c == '\t') {
            c = ' ';
        }
    }
    return text;
}

// These words are printed and are also what the child sends to the parent: runGroup compares with
// "PASS" and "WARN" literally and takes any other word as a failure.
const char* statusText(PluginChecker::Status s) {
    switch (s) {
        case PluginChecker::kPass:
            return "PASS";
        case PluginChecker::kWarn:
            return "WARN";
        default:
            return "FAIL";
    }
}

// How the plug-ins answered one request, as the service would see it.
struct Answer {
    // Has to be looked at before code, which stays 0 when the request could not be read or
    // metaCall threw.
    std::string problem;  // why it is no answer the service can send; "" when it is
    int code = 0;
    std::string body;  // the written result when code is 0

    // Compares the written text byte for byte, so two results with the same members in another
    // order count as different answers.
    bool operator==(const Answer& o) const {
        return problem == o.problem && code == o.code && body == o.body;
    }
    std::string describe() const {
        if (!problem.empty()) {
            return problem;
        }
        return "code " + std::to_string(code) + (code == 0 ? " " + shortened(body) : "");
    }
};

// Dispatches the request text like a session does (request and result in the
// connection's memory) and writes the result as the session would.
Answer answerOf(SDKManager& plugins, const std::string& text) {
    // The answer holds plain strings and a number, so it outlives ctx, which frees the request and
    // the result on return. Each call has its own context, which lets checkThreads call this from
    // several threads.
    Answer answer;
    ScopedSoap ctx;
    value request(ctx.get());
    if (!readJson(ctx.get(), text, request)) {
        answer.problem = "the request is no JSON the service reads";
        return answer;
    }
    value result(ctx.get());
    try {
        answer.code = plugins.metaCall(request, &result);
    } catch (...) {
        answer.problem = "an exception escaped metaCall";
        return answer;
    }
    if (answer.code == QIR_HANDLED) {
        // The result is written and then read back, since a writer that reports no error may still
        // have produced text that is no valid JSON. With any other code there is no body and the
        // result is not looked at.
        value back(ctx.get());
        if (!writeJson(ctx.get(), result, answer.body)) {
            answer.problem = "the result cannot be written as JSON";
        } else if (!readJson(ctx.get(), answer.body, back)) {
            answer.problem = "the written result is no valid JSON: " + shortened(answer.body);
        }
    }
    return answer;
}

// Loads the library into the manager and sends "init"; false (with a report
// for each of count checks) when that does not work.
bool loadForRequests(SDKManager& plugins, const std::string& library, int count,
                     const std::function<void(PluginChecker::Status, const std::string&)>& report) {
    // What "init" returns is not judged here, as checkMessages does that; just an exception or a
    // failed load counts. The problem is reported count times because each check name of the group
    // needs its own verdict.
    std::string problem;
    plugins.loadModule(library);
    if (plugins.loadedModules().empty()) {
        problem = "not checked: the library does not load: " + plugins.lastLoadError();
    } else {
        try {
            plugins.sendInit();
        } catch (...) {
            problem = "not checked: an exception escaped metaCall on \"init\"";
        }
    }
    if (problem.empty()) {
        return true;
    }
    for (int i = 0; i < count; ++i) {
        report(PluginChecker::kFail, problem);
    }
    return false;
}

}  // namespace

// Sends a verdict as "R", status and reason, separated by tabs. It belongs to the first check name
// of the group that has no verdict yet.
void PluginChecker::Reporter::report(Status status, const std::string& reason) {
    writer_.line("R\t" + std::string(statusText(status)) + "\t" + oneLine(reason));
}

// Names the step about to run. Call it before entering the plug-in: if the child dies there, this
// text is all the parent has to tell where.
void PluginChecker::Reporter::at(const std::string& what) {
    writer_.line("A\t" + oneLine(what));
}

// The path is converted once, so the path check and each load use the same string. The manager is
// held by reference and must outlive the checker.
PluginChecker::PluginChecker(SDKManager& plugins, std::string library,
                             std::vector<std::string> samples)
    : m_plugins(plugins), m_library(loaderPath(library)), m_samples(std::move(samples)) {}

std::string PluginChecker::format(const Result& result) {
    return std::string(statusText(result.status)) + "  " + result.check + ": " + result.reason;
}

void PluginChecker::add(Result result, std::ostream& out) {
    // The flush shows each verdict before the next group runs, which may take up to two minutes,
    // and leaves no buffered text for the forked child to inherit.
    out << format(result) << std::endl;
    m_results.push_back(std::move(result));
}

// Runs work in a child and turns its lines into one result per name in checks, in order. Names
// without a verdict fail, so a child that dies, runs over limit or reports too little never looks
// like a pass.
void PluginChecker::runGroup(const std::vector<std::string>& checks,
                             const std::function<void(Reporter&)>& work, std::chrono::seconds limit,
                             std::ostream& out) {
    const IsolatedRun::Outcome outcome = IsolatedRun::run(
        [&](LineWriter& writer) {
            // The plug-in's console output must not mix with the report.
            mylib::port::redirectDescriptor(STDOUT_FILENO, STDERR_FILENO);
            Reporter reporter(writer);
            work(reporter);
        },
        limit);
    size_t next = 0;
    std::string lastAt;
    for (const std::string& line : outcome.lines) {
        if (line.compare(0, 2, "A\t") == 0) {
            lastAt = line.substr(2);
        } else if (line.compare(0, 2, "R\t") == 0 && next < checks.size()) {
            // For "R\tPASS\tmetaCall found" the tab is at 6: the status is the 4 characters from
            // 2, the reason starts at 7. Verdicts beyond the last name are dropped by the
            // condition above.
            const size_t tab = line.find('\t', 2);
            const std::string status = line.substr(2, tab - 2);
            const Status s = status == "PASS" ? kPass : status == "WARN" ? kWarn : kFail;
            add({s, checks[next++], tab == std::string::npos ? "" : line.substr(tab + 1)}, out);
            // The step is judged now, so a later crash must not be blamed on it; the next call of
            // at names a new one.
            lastAt.clear();
        }
    }
    // The first name without a verdict is where the child ended, and it gets the cause. If the
    // child dies in "init", for example, the first of the seven message checks reads like "crashed
    // (SIGSEGV) on "init"" and the other six are marked as not run.
    if (next < checks.size()) {
        const std::string how = outcome.describe();
        add({kFail, checks[next], how + (lastAt.empty() ? "" : " on " + lastAt)}, out);
        for (size_t i = next + 1; i < checks.size(); ++i) {
            add({kFail, checks[i], "not run: the plug-in " + how + " in an earlier check"}, out);
        }
    }
}

std::vector<PluginChecker::Result> PluginChecker::run(std::ostream& out) {
    m_results.clear();
    const std::string binding = "loads with immediate binding";
    const std::string exported = "exports metaCall with C linkage";
    const std::string version = "built with an SDK of this service's major version";
    // Looked at before any fork: a path with a problem gives a single failed result, and nothing
    // is loaded.
    const std::string problem = pluginPathProblem(m_library);
    if (!problem.empty()) {
        add({kFail, binding, problem}, out);
        return m_results;
    }
    runGroup(
        {binding, exported, version}, [this](Reporter& r) { checkLoading(r); },
        std::chrono::seconds(30), out);
    // m_results holds just the three loading checks at this point. A warning, as for a library
    // without an SDK version, does not stop the run.
    for (const Result& r : m_results) {
        if (r.status == kFail) {
            out << "(the other checks need a library that loads, exports metaCall and was built "
                   "with an SDK of this major version)"
                << std::endl;
            return m_results;
        }
    }
    // checkMessages reports in exactly this order: two verdicts each for "init" and "command", one
    // for the unknown funcname, two for "deinit". A name added or moved here needs the same change
    // there.
    runGroup(
        {"survives \"init\"", "passes \"init\" on", "survives \"command\"", "passes \"command\" on",
         "declines an unknown funcname", "survives \"deinit\"", "passes \"deinit\" on"},
        [this](Reporter& r) { checkMessages(r); }, std::chrono::seconds(30), out);
    // Without a sample there is no funcname the plug-in is known to answer, so the two request
    // checks become warnings instead of failures.
    if (m_samples.empty()) {
        const std::string how =
            "skipped, no sample request given; name one after the library, e.g. qir-plugin check "
            "LIB '{\"funcname\":\"NAME\",\"params\":{...}}'";
        add({kWarn, "odd requests", how}, out);
        add({kWarn, "the same answer from 8 threads at once", how}, out);
        return m_results;
    }
    for (const std::string& sample : m_samples) {
        std::string funcname;
        {
            // Reads the sample in the parent, where no plug-in code runs, just to put its funcname
            // into the check names. The const reference picks the subscript that cannot modify v.
            ScopedSoap ctx;
            value v(ctx.get());
            readJson(ctx.get(), sample, v);
            const value& req = v;
            funcname = static_cast<std::string>(req["funcname"]);
        }
        runGroup(
            {"odd requests for " + quoted(funcname)},
            [this, &sample](Reporter& r) { checkOddRequests(r, sample); },
            std::chrono::seconds(120), out);
        runGroup(
            {quoted(funcname) + " from 8 threads at once"},
            [this, &sample](Reporter& r) { checkThreads(r, sample); }, std::chrono::seconds(120),
            out);
    }
    return m_results;
}

// Uses a loader of its own instead of the manager, to look at the library's symbols without
// sending it a message. Each path through the method gives three verdicts.
void PluginChecker::checkLoading(Reporter& r) const {
    mylib::myLibraryLoader loader;
    if (!loader.load(m_library)) {
        r.report(kFail, loader.lastError.empty() ? "the loader did not open it" : loader.lastError);
        r.report(kFail, "not checked: the library does not load");
        r.report(kFail, "not checked: the library does not load");
        return;
    }
    r.report(kPass, "no unresolved symbols");
    const void* entry = loader.resolve("metaCall");
    if (entry != nullptr) {
        r.report(kPass, "metaCall found");
    } else if (loader.resolve(kCxxMetaCall) != nullptr) {
        r.report(kFail,
                 "metaCall has C++ linkage; declare it extern \"C\" (QIR_PLUGIN_EXPORT does)");
    } else {
        r.report(kFail, "the library exports no symbol metaCall");
    }
    // Also runs when metaCall was not found and entry is null, because the third check name still
    // needs its verdict.
    const PluginSdkVersion version = PluginSdkVersion::of(loader, entry);
    switch (version.verdict()) {
        case PluginSdkVersion::kCompatible:
            r.report(kPass, version.reason());
            break;
        case PluginSdkVersion::kMissing:
            r.report(kWarn, version.reason());
            break;
        default:
            r.report(kFail, version.reason());
    }
}

void PluginChecker::checkMessages(Reporter& r) const {
    auto report = [&r](Status s, const std::string& reason) { r.report(s, reason); };
    m_plugins.loadModule(m_library);
    if (m_plugins.loadedModules().empty()) {
        // Seven is the number of check names run gives this group.
        for (int i = 0; i < 7; ++i) {
            report(kFail, "not checked: the library does not load: " + m_plugins.lastLoadError());
        }
        return;
    }
    // Sends one of the service's messages: "survives" and "passes on".
    auto message = [&r](const std::string& name, const std::function<int()>& send) {
        // Set before the call, so that a crash inside it is reported with the message's name.
        r.at(quoted(name));
        int rc = 0;
        try {
            rc = send();
        } catch (...) {
            // Two verdicts here as well, to keep the following messages aligned with their names.
            // The method goes on to the next message after an exception.
            r.report(kFail, "an exception escaped metaCall");
            r.report(kFail, "not checked: an exception escaped metaCall");
            return;
        }
        r.report(kPass, "metaCall returned");
        if (claims(rc)) {
            r.report(kWarn, "claims it (code " + std::to_string(rc) +
                                "): the plug-ins after it would never see " + quoted(name));
        } else {
            r.report(kPass, "leaves it to the plug-ins after it");
        }
    };
    message("init", [this] { return m_plugins.sendInit(); });
    message("command", [this] {
        // Built without a soap context and sent with a null result: no JSON is written for this
        // message, just the return code is judged.
        value line;
        line["funcname"] = "command";
        line["params"]["command"] = kCommandLine;
        return m_plugins.metaCall(line, nullptr);
    });
    r.at("a request for an unknown funcname");
    // answerOf catches exceptions itself and puts them into problem, so this step gives one
    // verdict where message gives two.
    const Answer unknown = answerOf(m_plugins, kUnknownRequest);
    if (!unknown.problem.empty()) {
        r.report(kFail, unknown.problem);
    } else if (claims(unknown.code)) {
        r.report(kWarn,
                 "claims it (code " + std::to_string(unknown.code) +
                     "): it claims every request, so the plug-ins after it never see theirs");
    } else {
        r.report(kPass, "leaves it to the plug-ins after it");
    }
    // Must come last, as it unloads the library. The code unloadAll returns is judged like the one
    // from metaCall.
    message("deinit", [this] { return m_plugins.unloadAll(); });
}

void PluginChecker::checkOddRequests(Reporter& r, const std::string& sample) const {
    if (!loadForRequests(m_plugins, m_library, 1,
                         [&r](Status s, const std::string& t) { r.report(s, t); })) {
        return;
    }
    std::vector<OddRequests::Request> requests = OddRequests::from(sample);
    // The unchanged sample goes first, so a plug-in that fails even on that is reported under "the
    // sample itself" and not under some variant.
    requests.insert(requests.begin(), {"the sample itself", sample});
    std::set<int> codes;
    for (const OddRequests::Request& request : requests) {
        r.at("request: " + request.name);
        const Answer answer = answerOf(m_plugins, request.text);
        // Any return code passes, since a plug-in may well reject an odd request; what fails is an
        // exception or a result that cannot be sent as JSON. The first such request ends the
        // check, whose one verdict names it.
        if (!answer.problem.empty()) {
            r.report(kFail, request.name + ": " + answer.problem);
            return;
        }
        // The set drops repeats and sorts: codes 5, 0, 5 are listed as "0, 5".
        codes.insert(answer.code);
    }
    std::string list;
    for (int code : codes) {
        list += (list.empty() ? "" : ", ") + std::to_string(code);
    }
    r.report(kPass, std::to_string(requests.size()) + " requests answered (codes " + list + ")");
    m_plugins.unloadAll();
}

void PluginChecker::checkThreads(Reporter& r, const std::string& sample) const {
    if (!loadForRequests(m_plugins, m_library, 1,
                         [&r](Status s, const std::string& t) { r.report(s, t); })) {
        return;
    }
    r.at("the sample, one call");
    // The reference for the concurrent answers, taken while no other thread calls the plug-in. If
    // even this call fails, there is nothing to compare with.
    const Answer before = answerOf(m_plugins, sample);
    if (!before.problem.empty()) {
        r.report(kFail, "the sample: " + before.problem);
        return;
    }
    r.at("the sample on 8 threads at once");
    std::mutex mu;
    std::condition_variable cv;
    // Counts the threads that have not arrived yet; guarded by mu, as is answers.
    int waiting = kThreads;
    std::vector<Answer> answers;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            {
                // Every thread starts its calls at the same moment.
                std::unique_lock<std::mutex> lock(mu);
                if (--waiting == 0) {
                    cv.notify_all();
                } else {
                    // The predicate keeps a thread waiting through spurious wakeups until the last
                    // one has brought the count to 0.
                    cv.wait(lock, [&] { return waiting == 0; });
                }
            }
            // Collected per thread and merged under the lock at the end, so that the lock does not
            // put the calls themselves in sequence.
            std::vector<Answer> mine;
            for (int i = 0; i < kCallsPerThread; ++i) {
                mine.push_back(answerOf(m_plugins, sample));
            }
            std::lock_guard<std::mutex> lock(mu);
            answers.insert(answers.end(), mine.begin(), mine.end());
        });
    }
    // The threads use this method's locals by reference, so they must be joined before answers is
    // read or the method returns.
    for (std::thread& t : threads) {
        t.join();
    }
    // A second reference, for answers that change over time, such as a clock's: a concurrent
    // answer may match the one before or the one after.
    const Answer after = answerOf(m_plugins, sample);
    for (const Answer& a : answers) {
        if (!(a == before) && !(a == after)) {
            r.report(kFail,
                     "a concurrent call got " + a.describe() + " instead of " + before.describe());
            return;
        }
    }
    const std::string calls = std::to_string(kThreads * kCallsPerThread) + " calls on " +
                              std::to_string(kThreads) + " threads";
    if (before == after) {
        r.report(kPass, calls + " got the answer of a single call");
    } else {
        r.report(kPass, calls +
                            " got the answers of the calls just before and after (the answer "
                            "changes over time)");
    }
    // Comes after the verdict: the group's one name is filled by then, and runGroup looks at how
    // the child ended just for names left over.
    m_plugins.unloadAll();
}

}  // namespace qirplugin
