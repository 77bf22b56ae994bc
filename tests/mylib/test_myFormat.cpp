// The message substitution: each value fills the first recognised specifier.
#include "mylib/myFormat.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

namespace {

using mylib::format;
using std::string;

// One row of the substitution table. Each format call runs while the table is built, so a call
// that throws ends the test before any row is compared.
struct FormatCase {
    const char* what;
    string actual;
    string expected;
};

// The value's type picks the text, not the specifier's letter: %d takes a string and %f an int. Of
// the l forms %ll, %ld and %lf are replaced whole; otherwise just %l goes and the next letter
// stays, so "%lu" with 7 gives "7u" and "%lld" with 5 gives "5d". "%%" is no escape: "%%s" with
// "v" loses both percent signs and becomes "vs". Each value searches the text left by the one
// before, so "%s" filled with "%d" offers a new specifier to the next value.
TEST(Format, SubstitutionTable) {
    // Only %x changes how a value is written: hexadecimal for integers, padded with a zero to at
    // least two characters. Texts and doubles are padded but not encoded, so "a" gives "0a", an
    // empty string "00" and 2.0 "02". Negative numbers show their full width, 8 digits for int and
    // 16 for long; these rows and the LONG_MIN and ULONG_MAX ones need a 64-bit long.
    const FormatCase cases[] = {
        {"int %d", format(string("listen port = %d"), 19999), "listen port = 19999"},
        {"C string %s", format(string("Version:%s"), "1.0.0.17"), "Version:1.0.0.17"},
        {"double %f", format(string("total time cost : %f ms"), 12.5), "total time cost : 12.5 ms"},
        {"two strings and %ll",
         format(string("load library failed! (%s): %s (%ll)"), string("libx.dylib"),
                string("not found"), -12L),
         "load library failed! (libx.dylib): not found (-12)"},
        {"two calls left to right",
         format(string("%s_%s"), string("QIR"), string("2024-12-21_9.log")),
         "QIR_2024-12-21_9.log"},
        {"%lu keeps the u", format(string("%lu"), 7ul), "7u"},
        {"%lld keeps the d", format(string("%lld"), 5L), "5d"},
        {"%ld whole", format(string("[%ld]"), 5L), "[5]"},
        {"%lf whole", format(string("[%lf]"), 0.25), "[0.25]"},
        {"%c takes any value", format(string("%c"), 65), "65"},
        {"%d takes a string", format(string("%d"), string("text")), "text"},
        {"%f takes an int", format(string("%f"), 3), "3"},
        {"%l alone", format(string("%l"), 9u), "9"},
        {"digits after % unknown", format(string("%5d"), 3), "%5d"},
        {"unmatched % passed over", format(string("100% sure: %s"), "yes"), "100% sure: yes"},
        {"last % stops", format(string("50%"), 1), "50%"},
        {"unknown sequences stay", format(string("%u %i %%"), 1), "%u %i %%"},
        {"window matches on its second %", format(string("%%s"), "v"), "vs"},
        {"%ls is %l", format(string("%ls"), "V"), "Vs"},
        {"%lx is %l, decimal", format(string("%lx"), 255), "255x"},
        {"specifier brought in is filled next", format(string("%s"), string("%d"), 4), "4"},
        {"empty format", format(string(""), 1, "x"), ""},
        {"no specifier", format(string("plain"), 1), "plain"},
        {"values left over", format(string("a%sb"), "1", "2", "3"), "a1b"},
        {"specifiers left over", format(string("%s %s"), "a"), "a %s"},
        {"six values", format(string("%s(%d) %s %s %s %s"), "soap", -7001, "a", "b", "c", "d"),
         "soap(-7001) a b c d"},
        {"three for the store",
         format(string("[%s] %s = %s"), string("Base"), 19999ul, string("!")), "[Base] 19999 = !"},
        {"double general notation", format(string("%s"), 2.0), "2"},
        {"double six digits", format(string("%s"), 1234567.0), "1.23457e+06"},
        {"negative int", format(string("%d"), INT_MIN), "-2147483648"},
        {"negative long", format(string("%d"), LONG_MIN), "-9223372036854775808"},
        {"unsigned long max", format(string("%d"), ULONG_MAX), "18446744073709551615"},
        {"unsigned int max", format(string("%d"), UINT_MAX), "4294967295"},
        {"bool as number", format(string("%d"), true), "1"},
        {"hex int 10", format(string("%x"), 10), "0a"},
        {"hex int 255", format(string("%x"), 255), "ff"},
        {"hex int 4096", format(string("%x"), 4096), "1000"},
        {"hex int -1", format(string("%x"), -1), "ffffffff"},
        {"hex long -1", format(string("%x"), -1L), "ffffffffffffffff"},
        {"hex unsigned 0", format(string("%x"), 0u), "00"},
        {"hex unsigned long", format(string("%x"), 0xabcdef12345ul), "abcdef12345"},
        {"hex C string a", format(string("%x"), "a"), "0a"},
        {"hex C string abc", format(string("%x"), "abc"), "abc"},
        {"hex std::string a", format(string("%x"), string("a")), "0a"},
        {"hex std::string empty", format(string("[%x]"), string()), "[00]"},
        {"hex double", format(string("%x"), 2.0), "02"},
        {"hex bool", format(string("%x"), true), "01"},
        {"first specifier wins", format(string("%x %s"), 1), "01 %s"},
        {"%%d window", format(string("%%d"), 7), "7d"},
    };
    for (const FormatCase& c : cases) {
        EXPECT_EQ(c.actual, c.expected) << c.what;
    }
}

// The helper edits the string in place and fills one specifier per call, so successive calls work
// from left to right.
TEST(Format, HelperReplacesOneSpecifierOnly) {
    string text = "%d-%d";
    mylib::formatHelper(text, 1);
    EXPECT_EQ(text, "1-%d");
    mylib::formatHelper(text, 2);
    EXPECT_EQ(text, "1-2");
    // With no specifier left the value is dropped and the text stays as it is.
    mylib::formatHelper(text, 3);
    EXPECT_EQ(text, "1-2");
}

TEST(Format, StringValuesAreInsertedUnchanged) {
    // The lengths 4 and 6 carry the NUL through both literals. The value's own percent sign must
    // come out as plain text, and nothing may stop at the NUL.
    const string bytes("a\0\xff%", 4);
    EXPECT_EQ(format(string("<%s>"), bytes), string("<a\0\xff%>", 6));
}

TEST(Format, ConversionTemplates) {
    // The extra parentheses keep the comma between the template arguments from splitting the
    // macro's arguments.
    EXPECT_EQ((mylib::TypeConversion<int, string>::Convert(-5)), "-5");
    EXPECT_EQ((mylib::TypeConversion<unsigned long, string>::Convert(42ul)), "42");
    EXPECT_EQ((mylib::TypeConversion<const char*, string>::Convert("text")), "text");
    EXPECT_EQ((mylib::TypeConversion<double, string>::Convert(0.1)), "0.1");
    // A single digit is padded to two characters; the longer results below get no padding.
    EXPECT_EQ(mylib::DecToStringHex(7), "07");
    EXPECT_EQ(mylib::DecToStringHex(static_cast<unsigned int>(0xdeadbeef)), "deadbeef");
    // Two's complement over the 16 digits of a 64-bit long, with no minus sign.
    EXPECT_EQ(mylib::DecToStringHex(-2L), "fffffffffffffffe");
    EXPECT_EQ(mylib::DecToStringHex(string("xyz")), "xyz");
}

}  // namespace
