// Conversions between GBK, UTF-8 and wide text; unconvertible input is skipped.
#include "mylib/myStdCoutScopeGuard.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using std::string;
using std::wstring;

// "中文" and "你好" in the three encodings.
const string kGbkZhongWen = "\xD6\xD0\xCE\xC4";
// Three bytes per character here against two in GBK, so byte counts change between the encodings
// while the ASCII around them keeps its length.
const string kUtf8ZhongWen = "\xE4\xB8\xAD\xE6\x96\x87";
const wstring kWideZhongWen = L"\u4E2D\u6587";
const string kGbkNiHao = "\xC4\xE3\xBA\xC3";
const string kUtf8NiHao = "\xE4\xBD\xA0\xE5\xA5\xBD";
const string kUtf8Emoji = "\xF0\x9F\x98\x80";  // U+1F600, not in GBK

TEST(Charset, EmptyInputGivesEmptyOutput) {
    EXPECT_EQ(mylib::ANSIToUnicode(""), L"");
    EXPECT_EQ(mylib::UnicodeToANSI(L""), "");
    EXPECT_EQ(mylib::UTF8ToUnicode(""), L"");
    EXPECT_EQ(mylib::UnicodeToUTF8(L""), "");
    EXPECT_EQ(mylib::UTF8ToANSI(""), "");
    EXPECT_EQ(mylib::ANSIToUTF8(""), "");
}

TEST(Charset, AsciiPassesThroughUnchanged) {
    string ascii;
    // Covers 1 to 126. The strict bound matters: with c <= 127 a signed char could never pass it
    // and the loop would not end.
    for (char c = 1; c < 127; ++c) {
        ascii += c;
    }
    // Copying each char by value is a valid widening only because ASCII codes equal their Unicode
    // code points.
    const wstring wide(ascii.begin(), ascii.end());
    EXPECT_EQ(mylib::ANSIToUnicode(ascii), wide);
    EXPECT_EQ(mylib::UnicodeToANSI(wide), ascii);
    EXPECT_EQ(mylib::UTF8ToUnicode(ascii), wide);
    EXPECT_EQ(mylib::UnicodeToUTF8(wide), ascii);
    EXPECT_EQ(mylib::UTF8ToANSI(ascii), ascii);
    EXPECT_EQ(mylib::ANSIToUTF8(ascii), ascii);
}

TEST(Charset, ChineseTextInEveryDirection) {
    EXPECT_EQ(mylib::ANSIToUnicode(kGbkZhongWen), kWideZhongWen);
    EXPECT_EQ(mylib::UnicodeToANSI(kWideZhongWen), kGbkZhongWen);
    EXPECT_EQ(mylib::UTF8ToUnicode(kUtf8ZhongWen), kWideZhongWen);
    EXPECT_EQ(mylib::UnicodeToUTF8(kWideZhongWen), kUtf8ZhongWen);
    EXPECT_EQ(mylib::ANSIToUTF8(kGbkZhongWen), kUtf8ZhongWen);
    EXPECT_EQ(mylib::UTF8ToANSI(kUtf8ZhongWen), kGbkZhongWen);
}

TEST(Charset, GbkRoundTripKeepsTheBytes) {
    const string gbk = "log: " + kGbkNiHao + ", " + kGbkZhongWen + "!";
    const string utf8 = mylib::ANSIToUTF8(gbk);
    EXPECT_EQ(utf8, "log: " + kUtf8NiHao + ", " + kUtf8ZhongWen + "!");
    EXPECT_EQ(mylib::UTF8ToANSI(utf8), gbk);
    // The same round trip by way of wide text instead of UTF-8.
    EXPECT_EQ(mylib::UnicodeToANSI(mylib::ANSIToUnicode(gbk)), gbk);
}

// One row of the table below. The conversion runs while the table is built, so actual already
// holds its result, and what only labels a failure.
struct SkipCase {
    const char* what;
    string actual;
    string expected;
};

TEST(Charset, UnconvertibleInputIsSkipped) {
    // The wide rows count on a 32-bit wchar_t: with 16 bits, 0x110000 would be cut to 0 and the
    // emoji would become two units. In "x\xFFy" the hex escape ends by itself because y is no hex
    // digit; a letter from a to f there would be swallowed by it.
    const SkipCase cases[] = {
        {"emoji lost in GBK", mylib::UTF8ToANSI("a" + kUtf8Emoji + kUtf8ZhongWen + "b"),
         "a" + kGbkZhongWen + "b"},
        {"wide emoji lost in GBK", mylib::UnicodeToANSI(L"a\U0001F600\u4E2D\u6587b"),
         "a" + kGbkZhongWen + "b"},
        {"stray 0xFF in UTF-8", mylib::UTF8ToANSI("a\xFF" + kUtf8ZhongWen), "a" + kGbkZhongWen},
        {"truncated UTF-8 at the end", mylib::UTF8ToANSI("a\xE4\xB8"), "a"},
        {"half a GBK character at the end", mylib::ANSIToUTF8(kGbkZhongWen + "\xD6"),
         kUtf8ZhongWen},
        {"invalid GBK lead byte", mylib::ANSIToUTF8("x\xFFy"), "xy"},
        {"surrogate code point", mylib::UnicodeToUTF8(wstring(L"a") + wchar_t(0xD800) + L"b"),
         "ab"},
        {"code point beyond Unicode",
         mylib::UnicodeToUTF8(wstring(L"a") + wchar_t(0x110000) + L"b"), "ab"},
    };
    for (const SkipCase& c : cases) {
        EXPECT_EQ(c.actual, c.expected) << c.what;
    }
    // The wide results are checked apart from the table, whose rows hold narrow strings.
    EXPECT_EQ(mylib::UTF8ToUnicode("a\xFF" + kUtf8ZhongWen), L"a" + kWideZhongWen);
    // 0xE4 announces three bytes and only two are there; both are dropped, not just the last.
    EXPECT_EQ(mylib::UTF8ToUnicode("a\xE4\xB8"), L"a");
    EXPECT_EQ(mylib::ANSIToUnicode(kGbkZhongWen + "\xD6"), kWideZhongWen);
}

TEST(Charset, ConversionObjectsKeepSourceAndResult) {
    const mylib::yrxCA2UTF8 toUtf8(kGbkNiHao);
    EXPECT_EQ(toUtf8.source(), kGbkNiHao);
    EXPECT_EQ(toUtf8.converted(), kUtf8NiHao);

    mylib::yrxUTF82A toGbk(kUtf8NiHao + kUtf8Emoji);
    // source() still has the emoji that the GBK result lost, so it is the input itself and not
    // something converted back.
    EXPECT_EQ(toGbk.source(), kUtf8NiHao + kUtf8Emoji);
    EXPECT_EQ(toGbk.converted(), kGbkNiHao);
    // From here on only taken is read; the object's own result has been offered for moving and its
    // content is no longer relied on.
    const string taken = std::move(toGbk.converted());
    EXPECT_EQ(taken, kGbkNiHao);
}

}  // namespace
