/*
 * Pins the console's help text exactly, down to the tabs that align its columns.
 */
#include "service/console/command.h"

#include "mylib/myfunction.h"

#include <gtest/gtest.h>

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
    // Searching from the last index looks at the final character only. For an empty text that
    // index would wrap around and find nothing, so the comparison above is what rules it out.
    EXPECT_EQ(helpText().find('\n', helpText().size() - 1), std::string::npos)
        << "the last line ends without a separator";
    EXPECT_EQ(helpText().find("stop"), std::string::npos);
}
