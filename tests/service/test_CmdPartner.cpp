/*
 * Checks that a line is accepted by its first character alone: '0' to '9', or anything from 'A'
 * (0x41) to 'z' (0x7a), which takes in the punctuation between 'Z' and 'a'. Neighbours of both
 * ranges, bytes from 0x80 up and the empty line are refused.
 */
#include "service/CmdPartner.h"

#include <gtest/gtest.h>

#include <string>

TEST(IsCmdInArea, AcceptsDigitsAndTheRangeFromUpperAToLowerZ) {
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
        EXPECT_EQ(IsCmdInArea(c.line), c.accepted) << "line: '" << c.line << "'";
    }
}
