// qir-plugin check: one plug-in library against the host's contract. Every
// check that runs plug-in code runs in a child process, so a crash becomes a
// FAIL of that check and the checker itself goes on.
#pragma once

#include "service/plugin_tool/IsolatedRun.h"

#include <chrono>
#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

class SDKManager;

namespace qirplugin {

class PluginChecker {
public:
    enum Status { kPass, kWarn, kFail };
    struct Result {
        Status status;
        std::string check;
        std::string reason;
    };

    // plugins: the manager the checks load the library into (in the child
    // processes); library: the plug-in's path; samples: JSON objects with
    // "funcname" (checked by the caller).
    PluginChecker(SDKManager& plugins, std::string library, std::vector<std::string> samples);

    // Runs the checks in order and prints each line to out as it is known;
    // the results in the same order. Call from a single-threaded process.
    std::vector<Result> run(std::ostream& out);

    // "PASS  <check>: <reason>"
    static std::string format(const Result& result);

private:
    // The child's side of a group of checks: one report per check, in order.
    class Reporter {
    public:
        explicit Reporter(LineWriter& writer) : writer_(writer) {}
        void report(Status status, const std::string& reason);
        // What the child is about to do, named in the FAIL when it crashes there.
        void at(const std::string& what);

    private:
        LineWriter& writer_;
    };

    // Runs the named checks in one child; prints and appends their results.
    void runGroup(const std::vector<std::string>& checks,
                  const std::function<void(Reporter&)>& work, std::chrono::seconds limit,
                  std::ostream& out);
    void add(Result result, std::ostream& out);

    // Child work of each group.
    void checkLoading(Reporter& r) const;
    void checkMessages(Reporter& r) const;
    void checkOddRequests(Reporter& r, const std::string& sample) const;
    void checkThreads(Reporter& r, const std::string& sample) const;

    SDKManager& m_plugins;
    std::string m_library;
    std::vector<std::string> m_samples;
    std::vector<Result> m_results;
};

}  // namespace qirplugin
