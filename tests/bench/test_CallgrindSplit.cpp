// callgrind_split.awk on a small profile whose split is known: a library call
// is charged to the code that made it, the allocator inside it is not (it is
// a group of its own), and a library function that calls back into our code
// (a thread start) is charged to nobody; nothing is counted twice.
#include "tests/support/ChildProcess.h"
#include "tests/support/TestFiles.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>

namespace {

using qir_test::ChildProcess;

// RequestScanner::scan: 100 of its own, calls memset (60, of which 10 in
// malloc) and malloc (30). malloc: 40 in all. start_thread: 5 of its own, then
// the scanner (all of the above again, inclusively); clone calls start_thread,
// and IOEngine::run (2 of its own) calls clone.
const char kProfile[] = R"(version: 1
positions: line
events: Ir
summary: 197

ob=(1) /opt/qir/bin/QIR
fl=(1) /src/service/net/RequestScanner.cpp
fn=(1) RequestScanner::scan()
10 100
cob=(2) /usr/lib/x86_64-linux-gnu/libc.so.6
cfi=(2) ./string/memset.S
cfn=(2) memset
calls=2 0
11 60
cob=(2)
cfi=(3) ./malloc/malloc.c
cfn=(3) malloc
calls=1 0
12 30

ob=(2)
fl=(2)
fn=(2)
0 50
cfi=(3)
cfn=(3)
calls=1 0
0 10

fl=(3)
fn=(3)
0 40

fl=(4) ./nptl/pthread_create.c
fn=(4) start_thread
0 5
cob=(1)
cfi=(1)
cfn=(1)
calls=1 0
0 190

fl=(5) ./sysdeps/clone.S
fn=(5) clone
cfi=(4)
cfn=(4)
calls=1 0
0 195

ob=(1)
fl=(6) /src/service/engine/IOEngine.cpp
fn=(6) IOEngine::run()
5 2
cob=(2)
cfi=(5)
cfn=(5)
calls=1 0
6 195
)";

TEST(CallgrindSplit, ChargesLibraryCallsToTheirCallersOnce) {
    qir_test::TempDir dir;
    const std::string profile = dir / "callgrind.out.1";
    std::ofstream(profile) << kProfile;
    const std::string out = dir / "split.txt";
    ChildProcess::Options o;
    o.argv = {"awk",  "-v", "requests=1", "-f", QIR_SPLIT_REPORT, "-f", QIR_CALLGRIND_SPLIT,
              profile};
    o.outputFile = out;
    ChildProcess awk(o);
    const auto status = awk.wait(std::chrono::seconds(30));
    ASSERT_TRUE(status.has_value());
    const std::string text = qir_test::readFile(out);
    ASSERT_EQ(ChildProcess::exitCode(*status), 0) << text;
    const std::string ownView =
        "197 instructions in 1 requests: 197 per request\n"
        "\n"
        "Own code, with the C/C++ library calls it makes (instructions per request, share):\n"
        "         150   76.1 %  request scanner and gatherer (service/net)\n"
        "          40   20.3 %  malloc/free\n"
        "           5    2.5 %  C/C++ library, not charged to a caller\n"
        "           2    1.0 %  engine: workers, queues, stops (service/engine)\n"
        "\n"
        "By library, each one's own instructions:\n"
        "         102   51.8 %  QIR\n"
        "          55   27.9 %  libc (C/C++ library), without the allocator\n"
        "          40   20.3 %  malloc/free\n";
    EXPECT_EQ(text.substr(0, ownView.size()), ownView);
    EXPECT_NE(text.find("         150   76.1 %  RequestScanner::scan() [QIR]\n"), std::string::npos)
        << text;
}

}  // namespace
