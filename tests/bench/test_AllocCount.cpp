// The counting allocator (libqir_alloc_count.so): exact counts of a known set
// of calls, and which processes count into a counters file.
#include "bench/AllocCounts.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TestFiles.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

using qir_test::ChildProcess;

// The probe's report of its own calls (see alloc_probe.cpp) when it counts.
const char kProbeCounts[] = "mallocs=12 callocs=5 reallocs=3 aligned=2 frees=19\n";
const char kNotCounted[] = "mallocs=0 callocs=0 reallocs=0 aligned=0 frees=0\n";

// Runs argv with the allocator preloaded and counting into counts; its
// standard output.
std::string runCounted(const qir_test::TempDir& dir, std::vector<std::string> argv,
                       const std::string& counts) {
    ChildProcess::Options o;
    o.argv = std::move(argv);
    o.env = {{qir_bench::kAllocCountsEnv, counts}, {"LD_PRELOAD", QIR_ALLOC_COUNT_LIB}};
    const std::string out = dir / "out.txt";
    std::remove(out.c_str());
    o.outputFile = out;
    ChildProcess child(o);
    const auto status = child.wait(std::chrono::seconds(30));
    EXPECT_TRUE(status.has_value()) << o.argv[0] << " did not end";
    if (status) {
        EXPECT_EQ(ChildProcess::exitCode(*status), 0) << o.argv[0];
    }
    return qir_test::readFile(out);
}

TEST(AllocCount, CountsEachCallOfTheProcessThatOwnsTheFile) {
    struct Case {
        const char* name;
        std::vector<std::string> argv;
    };
    const std::vector<Case> cases = {
        {"started directly", {QIR_ALLOC_PROBE}},
        // env maps the fresh file first, then executes the probe in its own
        // process: the probe takes the counters over.
        {"executed by a launcher", {"/usr/bin/env", QIR_ALLOC_PROBE}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qir_test::TempDir dir;
        EXPECT_EQ(runCounted(dir, c.argv, dir / "counts"), kProbeCounts);
    }
}

TEST(AllocCount, AFileOwnedByAnotherProcessIsLeftAlone) {
    qir_test::TempDir dir;
    const std::string counts = dir / "counts";
    ASSERT_EQ(runCounted(dir, {QIR_ALLOC_PROBE}, counts), kProbeCounts);
    const std::string first = qir_test::readFile(counts);
    // A later program (here: a second probe) finds the file owned by the
    // first one and counts privately.
    EXPECT_EQ(runCounted(dir, {QIR_ALLOC_PROBE}, counts), kNotCounted);
    EXPECT_EQ(qir_test::readFile(counts), first);
}

}  // namespace
