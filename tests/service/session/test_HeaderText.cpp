// Header text quoted in log and console lines: what a terminal could act on,
// and what is no UTF-8, is written as \xNN; other text stays as it came.
#include "service/session/HeaderText.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(HeaderText, EscapesControlsAndWhatIsNoUtf8) {
    using namespace std::string_literals;
    const struct {
        std::string text;
        std::string logged;
    } cases[] = {
        {"http://a.example:8080", "http://a.example:8080"},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
        {"http://evil\x9b"
         "2J\xff\xfe.example",
         "http://evil\\x9B2J\\xFF\\xFE.example"},
        {"\x1b[2J\x07\x7f\t"s, "\\x1B[2J\\x07\\x7F\\x09"},
        {"nul\0byte"s, "nul\\x00byte"},
        // C1 controls, well-formed as UTF-8, act on terminals all the same.
        {"csi \xc2\x9b and nel \xc2\x85, not \xc2\xa0",
         "csi \\xC2\\x9B and nel \\xC2\\x85, not \xc2\xa0"},
        // Overlong forms, surrogates, beyond U+10FFFF, cut sequences.
        {"\xc0\xaf \xe0\x80\xaf \xed\xa0\x80 \xf4\x90\x80\x80 \xe2\x82",
         "\\xC0\\xAF \\xE0\\x80\\xAF \\xED\\xA0\\x80 \\xF4\\x90\\x80\\x80 \\xE2\\x82"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(escapeHeaderText(c.text, 256), c.logged);
    }
}

TEST(HeaderText, KeepsAtMostTheGivenBytes) {
    EXPECT_EQ(escapeHeaderText(std::string(300, 'a'), 256), std::string(256, 'a'));
    // A sequence cut by the limit is escaped as what is left of it.
    EXPECT_EQ(escapeHeaderText(std::string(255, 'a') + "\xc3\xa9", 256),
              std::string(255, 'a') + "\\xC3");
}

}  // namespace
