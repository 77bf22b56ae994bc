/*
 * Checks how a command line is stored and searched: texts go through Argv into init as argc and
 * argv, and the assertions then read args, getExePath and cmdHas. Fixed cases cover the state
 * before init, a normal call and a call with no arguments. A parameterized suite covers the
 * matching rules, with a fresh line object for each row.
 */
#include "mylib/CmdLine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Owns argument texts and hands out an argv-style vector over them.
class Argv {
public:
    explicit Argv(std::vector<std::string> args) : m_args(std::move(args)) {
        for (std::string& arg : m_args) {
            // The pointers lead into the strings held by m_args, so those strings must not change
            // or move once this loop has run.
            m_pointers.push_back(arg.data());
        }
        // Ends the vector with a null pointer, as main's argv does; argc() leaves it out because
        // it counts m_args.
        m_pointers.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(m_args.size()); }
    char** argv() { return m_pointers.data(); }

private:
    std::vector<std::string> m_args;
    std::vector<char*> m_pointers;
};

TEST(CCmdLineTest, StartsEmpty) {
    mylib::CCmdLine line;
    EXPECT_FALSE(line.initialized);
    EXPECT_TRUE(line.args.empty());
    EXPECT_EQ(line.getExePath(), "");
    EXPECT_FALSE(line.cmdHas("-v", "-version"));
}

TEST(CCmdLineTest, KeepsEveryArgumentInOrder) {
    Argv argv({"./bin/QIR", "-port", "-v", "x y"});
    mylib::CCmdLine line;
    line.init(argv.argc(), argv.argv());
    EXPECT_TRUE(line.initialized);
    EXPECT_EQ(line.args, (std::vector<std::string>{"./bin/QIR", "-port", "-v", "x y"}));
    EXPECT_EQ(line.getExePath(), "./bin/QIR");
}

// A null argv is acceptable when argc is 0, and initialized still becomes true.
TEST(CCmdLineTest, InitWithoutArgumentsStillInitialises) {
    mylib::CCmdLine line;
    line.init(0, nullptr);
    EXPECT_TRUE(line.initialized);
    EXPECT_EQ(line.getExePath(), "");
    EXPECT_FALSE(line.cmdHas("-v", ""));
}

struct HasCase {
    std::vector<std::string> args;
    const char* name;
    const char* alias;
    bool expected;
};

class CmdHas : public testing::TestWithParam<HasCase> {};

TEST_P(CmdHas, MatchesWholeArguments) {
    const HasCase& c = GetParam();
    Argv argv(c.args);
    mylib::CCmdLine line;
    line.init(argv.argc(), argv.argv());
    EXPECT_EQ(line.cmdHas(c.name, c.alias), c.expected);
}

// An argument must equal the name or the alias in full and in case. Position does not matter: -v
// after -port matches, and so does the program name QIR. An empty name matches nothing, not even
// an empty argument.
INSTANTIATE_TEST_SUITE_P(Arguments, CmdHas,
                         testing::Values(HasCase{{"QIR", "-v"}, "-version", "-v", true},
                                         HasCase{{"QIR", "-version"}, "-version", "-v", true},
                                         HasCase{{"QIR", "-port", "-v"}, "-version", "-v", true},
                                         HasCase{{"QIR", "-V"}, "-version", "-v", false},
                                         HasCase{{"QIR", "--version"}, "-version", "-v", false},
                                         HasCase{{"QIR", "-version=1"}, "-version", "-v", false},
                                         HasCase{{"QIR", "x-v"}, "-version", "-v", false},
                                         HasCase{{"QIR"}, "QIR", "", true},
                                         HasCase{{"QIR", "-v"}, "", "-v", true},
                                         HasCase{{"QIR", "-v"}, "-v", "", true},
                                         HasCase{{"QIR", ""}, "", "", false},
                                         HasCase{{"QIR", "-x"}, "-version", "-v", false}));

}  // namespace
