// Text, hex, octal and URL conversions and string splitting.
#include "mylib/myfunction.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using std::string;
using Pieces = std::vector<string>;

// A byte string from a literal that may hold zero bytes.
template <size_t N>
string bytes(const char (&literal)[N]) {
    // N counts the literal's own terminating zero, so N - 1 drops that one and keeps zeros inside:
    // bytes("a\0\x7F\x80") holds 4 bytes. Building the string from the pointer alone would stop
    // after "a".
    return string(literal, N - 1);
}

// Both members are std::string rather than const char*, so a row can hold zero bytes made by
// bytes().
struct TextCase {
    string input;
    string expected;
};

TEST(LongIntString, Decimal) {
    // LLONG_MIN has no positive counterpart in long long, so a conversion that negates first would
    // overflow here. Its 19 digits and the sign make the 20 characters checked next.
    EXPECT_EQ(mylib::longintstring(LLONG_MIN), "-9223372036854775808");
    EXPECT_EQ(mylib::longintstring(LLONG_MIN).size(), 20u);
    EXPECT_EQ(mylib::longintstring(LLONG_MAX), "9223372036854775807");
    EXPECT_EQ(mylib::longintstring(0), "0");
    EXPECT_EQ(mylib::longintstring(-1), "-1");
    EXPECT_EQ(mylib::longintstring(1000000), "1000000");
}

// The rows fix the order of work: separators go first, then "0x" prefixes, then digits pair up
// from the left. For "00xx", removing the inner "0x" leaves a new "0x", which pairs as 0 * 16 + 33
// = 0x21.
TEST(HexString2DecBuf, Table) {
    const TextCase cases[] = {
        {"0A FF", "\x0A\xFF"},
        {"0x0a,0xff", "\x0A\xFF"},
        {"0x0A, 0xFF", "\x0A\xFF"},
        {"0A\nFF", "\x0A\xFF"},
        {"0A\r\nFF", "\x0A\xFF"},
        {"0a;ff|10", "\x0A\xFF\x10"},
        {"0AFF", "\x0A\xFF"},
        {"0AF", "\x0A"},       // the unpaired last digit is dropped
        {"0X12", "\x21\x12"},  // upper-case X is not stripped: "0x" pairs as 0 and 33
        {"0,x12", "\x12"},     // "," goes first, then the "0x" it brought together
        {"00xx", "\x21"},      // the pass resumes where "0x" stood: the new "0x" stays
        {"", ""},
        {"7", ""},
        {"zz", "S"},  // unchecked letters: 35 * 16 + 35 = 595, modulo 256 = 0x53
    };
    for (const TextCase& c : cases) {
        EXPECT_EQ(mylib::HexString2DecBuf(c.input), c.expected) << c.input;
    }
}

TEST(DecBuf2HexString, Table) {
    struct Case {
        string data;
        bool spaced;
        string expected;
    };
    const Case cases[] = {
        {"", false, ""},
        {"", true, ""},
        {"\x0A\xFF", false, "0AFF"},
        {"\x0A\xFF", true, "0A FF"},
        {bytes("\0"), false, "00"},
        {bytes("\0"), true, "00"},
        {bytes("a\0\x7F\x80"), true, "61 00 7F 80"},
    };
    for (const Case& c : cases) {
        const string hex = mylib::DecBuf2HexString(c.data, c.spaced);
        EXPECT_EQ(hex, c.expected);
        // front() and back() are undefined on an empty string, and the first two rows produce one.
        if (!hex.empty()) {
            EXPECT_NE(hex.front(), ' ');
            EXPECT_NE(hex.back(), ' ');
        }
    }
    // The cast selects the form that takes a single byte; values below 16 still give two digits.
    EXPECT_EQ(mylib::DecBuf2HexString(static_cast<unsigned char>(0)), "00");
    EXPECT_EQ(mylib::DecBuf2HexString(static_cast<unsigned char>(0x0A)), "0A");
    EXPECT_EQ(mylib::DecBuf2HexString(static_cast<unsigned char>(0xFF)), "FF");
}

TEST(DecBuf2HexString, RoundTripOfEveryByte) {
    string all;
    for (int b = 0; b < 256; ++b) {
        // The counter is an int because an unsigned char would wrap from 255 to 0 and the loop
        // would never end.
        all += static_cast<char>(b);
    }
    for (bool spaced : {false, true}) {
        const string hex = mylib::DecBuf2HexString(all, spaced);
        // With blanks, 256 bytes give 512 digits and 255 separators, 767 in all; there is none
        // after the last byte.
        EXPECT_EQ(hex.size(), spaced ? 256u * 3 - 1 : 512u);
        EXPECT_EQ(hex.substr(hex.size() - 2), "FF");
        EXPECT_EQ(mylib::HexString2DecBuf(hex), all);
    }
}

// The digits 8 and 9 are not refused: "18" gives 1 * 8 + 8 = 16. A letter anywhere makes the whole
// result 0.
TEST(StringToOCT, Table) {
    const struct {
        const char* digits;
        int32_t expected;
    } cases[] = {
        {"17", 15}, {"9", 9},     {"18", 16}, {"1a", 0},           {"a1", 0},
        {"", 0},    {"777", 511}, {"0", 0},   {"77777777777", -1},  // 8^11 - 1 wraps to all ones
    };
    for (const auto& c : cases) {
        EXPECT_EQ(mylib::StringToOCT(c.digits), c.expected) << c.digits;
    }
}

// C++ doubles each backslash here, so the first row is the text \344\275\240, and \344 is 3 * 64 +
// 4 * 8 + 4 = 228 = 0xE4. A doubled backslash in the text yields one and uses it up, which is why
// the 101 after it stays plain.
TEST(StringPraseBase8, Table) {
    const TextCase cases[] = {
        {"\\344\\275\\240", "\xE4\xBD\xA0"},
        {"x\\101y", "xAy"},
        {"a\\\\b", "a\\b"},
        {"\\\\101", "\\101"},
        {"ab\\12", "ab\\12"},  // fewer than three characters after the backslash
        {"\\", "\\"},
        {"\\1", "\\1"},
        {"\\777", "\xFF"},  // 511 modulo 256
        {"\\000", bytes("\0")},
        {"plain", "plain"},
        {"", ""},
    };
    for (const TextCase& c : cases) {
        EXPECT_EQ(mylib::StringPraseBase8(c.input), c.expected) << c.input;
    }
}

// The second argument names one extra character to leave unescaped; '\0' adds none. A blank
// becomes "%20" here, not "+" as in URLEncode.
TEST(UrlEncodePlus, Table) {
    const struct {
        string text;
        char keep;
        string expected;
    } cases[] = {
        {"", '/', ""},
        {"a b", '\0', "a%20b"},
        {"a b", ' ', "a b"},
        {"a/b", '/', "a/b"},
        {"a/b", ' ', "a%2Fb"},
        {"~_-.azAZ09", '\0', "~_-.azAZ09"},
        {"+*", '\0', "%2B%2A"},
        {"\xE4\xBD\xA0", '\0', "%E4%BD%A0"},
        {bytes("ab\0cd"), '\0', "ab"},  // stops at the first zero byte
        {"\x01\x7F", '\0', "%01%7F"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(mylib::urlEncodePlus(c.text, c.keep), c.expected) << c.text;
    }
}

TEST(UrlDecodePlus, Table) {
    const TextCase cases[] = {
        {"", ""},
        {"a%20b", "a b"},
        {"a+b", "a+b"},
        {"%e4%E4", "\xE4\xE4"},
        {"%4g", "\x04"},         // a second character that is no digit: value of the first
        {"%zz", bytes("\0")},    // no escape decoded yet: a zero byte
        {"%41%zz", "AA"},        // repeats the last escape that decoded
        {bytes("a\0%41"), "a"},  // stops at the first zero byte
        {"100%", "100%"},        // too close to the end: kept
        {"%4", "%4"},
        {"%2F%2f", "//"},
    };
    for (const TextCase& c : cases) {
        EXPECT_EQ(mylib::urlDecodePlus(c.input), c.expected) << c.input;
    }
    string all;
    // Starts at 1 because urlEncodePlus stops at the first zero byte; with 0 in front the round
    // trip would return an empty text.
    for (int b = 1; b < 256; ++b) {
        all += static_cast<char>(b);
    }
    EXPECT_EQ(mylib::urlDecodePlus(mylib::urlEncodePlus(all, '\0')), all);
}

// A blank becomes "+", so a real plus must become "%2B" for URLDecode to tell them apart. Zero
// bytes are encoded, not treated as the end.
TEST(URLEncode, Table) {
    const TextCase cases[] = {
        {"", ""},
        {"a b", "a+b"},
        {"\xE4", "%E4"},
        {bytes("\0"), "%00"},
        {"*-._~AZaz09", "*-._~AZaz09"},
        {"a/b?c=d&e", "a%2Fb%3Fc%3Dd%26e"},
        {"+%", "%2B%25"},
    };
    for (const TextCase& c : cases) {
        EXPECT_EQ(mylib::URLEncode(c.input), c.expected) << c.input;
    }
}

// The two digit values are joined with a bitwise or: "%zz" is 0x230 | 0x23 = 0x233, hence "3".
// HexString2DecBuf adds them instead and gets "S" from the same letters.
TEST(URLDecode, Table) {
    const TextCase cases[] = {
        {"a+b", "a b"},
        {"%41", "A"},
        {"%e4%E4", "\xE4\xE4"},
        {"%4", "4"},  // too short: the '%' adds nothing
        {"a%", "a"},
        {"%%%", ""},    // consumed, decodes to nothing
        {"%%41", "1"},  // "%%4" consumed without output, then "1"
        {"%zz", "3"},   // letters beyond f decode by the same formula: 0x233 cut to 0x33
        {"%4G", "P"},   // 4 * 16 | 16
        {"x%00y", bytes("x\0y")},
        {"", ""},
    };
    for (const TextCase& c : cases) {
        EXPECT_EQ(mylib::URLDecode(c.input), c.expected) << c.input;
    }
    string all;
    // Zero is included here, unlike in the urlDecodePlus round trip, because URLEncode writes it
    // as "%00".
    for (int b = 0; b < 256; ++b) {
        all += static_cast<char>(b);
    }
    EXPECT_EQ(mylib::URLDecode(mylib::URLEncode(all)), all);
}

// Letters go on counting past f, so 'z' is 10 + 25 = 35, and 48 marks a character that is neither
// digit nor letter. The punctuation rows from '/' to '{' are the ASCII neighbours of the three
// ranges and catch bounds that are off by one.
TEST(Hex2Num, Table) {
    const struct {
        char c;
        int expected;
    } cases[] = {
        {'0', 0},  {'9', 9},  {'a', 10}, {'f', 15}, {'z', 35},  {'A', 10},
        {'F', 15}, {'Z', 35}, {'%', 48}, {' ', 48}, {'/', 48},  {':', 48},
        {'@', 48}, {'[', 48}, {'`', 48}, {'{', 48}, {'\0', 48}, {'\xFF', 48},
    };
    for (const auto& c : cases) {
        // The cast prints the character's number, since '\0' and '\xFF' would be unreadable in a
        // failure message.
        EXPECT_EQ(hex2num(c.c), c.expected) << static_cast<int>(c.c);
    }
}

// dropEmptyLast removes one empty piece at the end and no other: "/" splits into two empty pieces
// and keeps the first. An empty text gives no pieces at all, whatever the flag.
TEST(Split, Table) {
    const struct {
        string text;
        string delimiter;
        bool dropEmptyLast;
        Pieces expected;
    } cases[] = {
        {"", "/", true, {}},
        {"", "/", false, {}},
        {"/a/b", "/", true, {"", "a", "b"}},
        {"a/b/", "/", true, {"a", "b"}},
        {"a/b/", "/", false, {"a", "b", ""}},
        {"a//b", "/", true, {"a", "", "b"}},
        {"/", "/", true, {""}},
        {"/", "/", false, {"", ""}},
        {"key=value=x", "=", true, {"key", "value", "x"}},
        {"key=", "=", true, {"key"}},
        {"=value", "=", true, {"", "value"}},
        {"no delimiter", "/", true, {"no delimiter"}},
        {"no delimiter", "/", false, {"no delimiter"}},
        {"a::b::", "::", false, {"a", "b", ""}},
        {"a:b", "::", true, {"a:b"}},
        {"line1\nline2\n", "\n", true, {"line1", "line2"}},
        {"abc", "", true, {"abc"}},  // an empty delimiter leaves the text whole
    };
    for (const auto& c : cases) {
        EXPECT_EQ(mylib::split(c.text, c.delimiter, c.dropEmptyLast), c.expected)
            << '"' << c.text << "\" at \"" << c.delimiter << '"';
    }
    EXPECT_EQ(mylib::split(string("/a/b/tmp"), "/", true), (Pieces{"", "a", "b", "tmp"}));
    EXPECT_EQ(mylib::split(std::wstring(L"x,y"), std::wstring(L","), true),
              (std::vector<std::wstring>{L"x", L"y"}));
}

}  // namespace
