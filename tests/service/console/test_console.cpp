/*
 * Checks which lines the console takes as commands, judged by how they begin, and pins the help
 * text it prints.
 */
#include "service/console/command.h"
#include "service/plugins/CommandLine.h"

#include "mylib/myfunction.h"

#include <gtest/gtest.h>

TEST(IsCmdInArea, AcceptsDigitsAndTheRangeFromUpperAToLowerZ) {
    // The accepted range runs through the character codes from 'A' to 'z', so the six signs
    // between 'Z' and 'a' count too, such as '[' and '_'. The refused '@', '{', '/' and ':' sit
    // directly outside the letter and digit ranges and catch a bound that is off by one. Bytes
    // from 0x80 up must fail whether char is signed or not.
    struct Case {
        std::string line;
        bool accepted;
    } cases[] = {
        {"help", true},
        {"Help", true},
        {"0x", true},
        {"9", true},
        {"_x", true},
        {"[a", true},
        {"\\", true},
        {"]", true},
        {"^", true},
        {"`", true},
        {"z", true},
        {"A", true},
        {"", false},
        {" help", false},
        {"-v", false},
        {"#c", false},
        {"{", false},
        {"@", false},
        {"/", false},
        {":", false},
        {"\t", false},
        {"\x80zz", false},
        {"\xe4\xbd\xa0", false},
        {"~", false},
    };
    for (const Case& c : cases) {
        // The quotes make an empty line or a leading blank visible in a failure message.
        EXPECT_EQ(IsCmdInArea(c.line), c.accepted) << "line: '" << c.line << "'";
    }
}

TEST(HelpText, SevenLinesWithTheirTabsSeparatedByCrLf) {
    const std::vector<std::string> lines = mylib::split(helpText(), "\r\n", true);
    const std::vector<std::string> expected = {
        "help / h\t\t\t: Print help information.",
        "version / v\t\t: Show QIR Version.",
        "show modules / sms\t: Displays information about the currently loaded module.",
        "cls\t\t\t\t: Clear the current terminal content.",
        "flush\t\t\t\t: Refresh terminal buffer.",
        "logdir / ld\t\t: Open log folder.",
        "client count / cc\t: Display the number of clients.",
    };
    EXPECT_EQ(lines, expected);
    EXPECT_EQ(helpText().find('\n', helpText().size() - 1), std::string::npos)
        << "the last line ends without a separator";
    EXPECT_EQ(helpText().find("stop"), std::string::npos);
}
