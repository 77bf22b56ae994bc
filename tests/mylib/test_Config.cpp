/*
 * Pins down how an INI-style store reads, looks up, edits and saves its text. Most tests write a
 * file through ConfigFile, which loads it at once, and then check typed look-ups or the raw lines
 * in regions. That member is an ordered list of region names with their lines, so a name can occur
 * more than once and the order decides which value wins. Edits change those lines in memory, and
 * the file changes when Save is called. The tables of cases fix the rules for comments, quotes,
 * blanks and line ends.
 */
#include "mylib/Config.h"

#include <gtest/gtest.h>

#include "tests/support/TestFiles.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>

namespace {

using qir_test::readFile;
using qir_test::TempDir;
using qir_test::writeFile;

namespace fs = std::filesystem;

// A store loaded from the given file text.
class ConfigFile {
public:
    // Writes the text before SetSource reads it, and keeps that call's result in loaded for the
    // tests to assert on. The path stays available so that a test can rewrite the file and reload
    // it.
    explicit ConfigFile(const std::string& text) : m_path(m_dir.file("QIRConfig.ini")) {
        writeFile(m_path, text);
        loaded = config.SetSource(m_path);
    }
    const std::string& path() const { return m_path; }

    mylib::Config config;
    bool loaded = false;

private:
    // Must stay declared before m_path, whose initializer calls m_dir.file(); members are
    // initialized in declaration order.
    TempDir m_dir;
    std::string m_path;
};

TEST(ConfigTest, CommentMarkersInOrder) {
    ASSERT_EQ(std::size(mylib::Config::s_spe), 5u);
    const char* expected[] = {"//", ";;", "::", "#", ";"};
    for (int i = 0; i < 5; ++i) {
        EXPECT_STREQ(mylib::Config::s_spe[i], expected[i]);
    }
}

struct StringCase {
    const char* text;
    const char* region;
    const char* key;
    const char* expected;  // the look-up's answer with the default "<none>"
};

class StringLookup : public testing::TestWithParam<StringCase> {};

TEST_P(StringLookup, GivesValueOrDefault) {
    const StringCase& c = GetParam();
    ConfigFile file(c.text);
    ASSERT_TRUE(file.loaded);
    EXPECT_EQ(file.config.GetValue(c.region, c.key, std::string("<none>")), c.expected)
        << "file text: " << c.text;
}

// The first non-empty value wins, across regions of the same name too: "port=" followed by
// "port=8080" gives 8080. Names are case-sensitive, and an indented key is not read. Quotes
// protect comment markers, while an unquoted x//y//z is cut at its last marker and gives x//y.
// Carriage returns vanish even inside a line, so 1\r9 reads as 19. A header loses one character at
// each end, which turns "[Base] // main" into the name "Base] // mai". An indented header counts
// at the top of the file, but after [A] it is just a line of A.
INSTANTIATE_TEST_SUITE_P(
    IniCases, StringLookup,
    testing::Values(StringCase{"[Base]\nport = 19999\n", "Base", "port", "19999"},
                    StringCase{"[Base]\nport=19999 // listen port\n", "Base", "port", "19999"},
                    StringCase{"[Base]\n  port=19999\n", "Base", "port", "<none>"},
                    StringCase{"[Base]\nport2=5\nxport=5\n", "Base", "port", "<none>"},
                    StringCase{"[Base]\nport=\nport=8080\n", "Base", "port", "8080"},
                    StringCase{"[Base]\nport=\"\"\nport=3\n", "Base", "port", "3"},
                    StringCase{"[Base]\nport= // nothing\nport=4\n", "Base", "port", "4"},
                    StringCase{"[Base]\nother=1\n[Base]\nport=42\n", "Base", "port", "42"},
                    StringCase{"[Base]\nport=1\n[Base]\nport=2\n", "Base", "port", "1"},
                    StringCase{"[Base]\ndir=/data//logs\n", "Base", "dir", "/data"},
                    StringCase{"[Base]\ndir=\"/data//logs\"\n", "Base", "dir", "/data//logs"},
                    StringCase{"[Base]\ndir=\"/data//logs\" // where\n", "Base", "dir",
                               "/data//logs"},
                    StringCase{"[Base]\nv=\" a b \"\n", "Base", "v", "a b"},
                    StringCase{"[Base]\nv=\"\"x\"\"\n", "Base", "v", " x "},
                    StringCase{"[Base]\nv=\"open\n", "Base", "v", "\"open"},
                    StringCase{"[Base]\nv=a ;; c\n", "Base", "v", "a"},
                    StringCase{"[Base]\nv=a :: c\n", "Base", "v", "a"},
                    StringCase{"[Base]\nv=a # c\n", "Base", "v", "a"},
                    StringCase{"[Base]\nv=a ; c\n", "Base", "v", "a"},
                    StringCase{"[Base]\nv=x//y//z\n", "Base", "v", "x//y"},
                    StringCase{"[Base]\n# port=1\n  ; port=2\nport=3\n", "Base", "port", "3"},
                    StringCase{"[Base]\nport \t=\t 7 \t\n", "Base", "port", "7"},
                    StringCase{"[Base]\nport : 7\n", "Base", "port", "<none>"},
                    StringCase{"[Base]\nPort=7\n", "Base", "port", "<none>"},
                    StringCase{"[Base]\nport=7\n", "base", "port", "<none>"},
                    StringCase{"[Base]\r\nport=19999\r\n", "Base", "port", "19999"},
                    StringCase{"[Ba\rse]\nport=1\r9\r\n", "Base", "port", "19"},
                    StringCase{"[Base] // main\nport=1\n", "Base", "port", "<none>"},
                    StringCase{"[Base] // main\nport=1\n", "Base] // mai", "port", "1"},
                    StringCase{"[ Base ]\nport=1\n", " Base ", "port", "1"},
                    StringCase{"  [Base]  \nport=1\n", "Base", "port", "1"},
                    StringCase{"port=1\n[Base]\nother=2\n", "Base", "port", "<none>"},
                    StringCase{"[A]\n  [B]\nport=1\n", "A", "port", "1"},
                    StringCase{"[A]\n  [B]\nport=1\n", "B", "port", "<none>"},
                    StringCase{"[A]\nport=1\n[B]\nport=2\n", "B", "port", "2"},
                    StringCase{"[Base]\nport=1", "Base", "port", "1"}));

// All values come from one file, so each assertion below differs in the key, the default and the
// type that the default selects.
TEST(ConfigTest, TypedLookups) {
    ConfigFile file(
        "[Base]\n"
        "port = 19999\n"
        "flag=yes\n"
        "on=on\n"
        "True=True\n"
        "one=1\n"
        "TRUE=TRUE\n"
        "count=12abc\n"
        "bad=abc\n"
        "neg=-42x\n"
        "plus=+8\n"
        "wide=4294967297\n"
        "huge=99999999999999999999999\n"
        "minus1=-1\n"
        "ratio=2.5e3x\n"
        "half=+0.5\n"
        "nod=x1.5\n"
        "over=1e999\n"
        "tiny=-1e-999\n");
    ASSERT_TRUE(file.loaded);
    mylib::Config& c = file.config;
    EXPECT_EQ(c.GetValue("Base", "port", 1), 19999);
    EXPECT_TRUE(c.GetValue("Base", "flag", false));
    // A value that is present but not recognised gives false, not the default: "on" and "True"
    // fail although the default is true, while "yes", "1" and "TRUE" are accepted.
    EXPECT_FALSE(c.GetValue("Base", "on", true));
    EXPECT_FALSE(c.GetValue("Base", "True", true));
    EXPECT_TRUE(c.GetValue("Base", "one", false));
    EXPECT_TRUE(c.GetValue("Base", "TRUE", false));
    EXPECT_TRUE(c.GetValue("Base", "missing", true));
    EXPECT_FALSE(c.GetValue("Base", "missing", false));
    // The leading number is used and the rest ignored, so 12abc gives 12. Without any digits the
    // result is 0; the default 99 is kept for a missing key.
    EXPECT_EQ(c.GetValue("Base", "count", 99), 12);
    EXPECT_EQ(c.GetValue("Base", "bad", 99), 0);
    EXPECT_EQ(c.GetValue("Base", "missing", 99), 99);
    EXPECT_EQ(c.GetValue("Base", "neg", 0), -42);
    EXPECT_EQ(c.GetValue("Base", "plus", 0), 8);
    // 4294967297 is 2^32 + 1, and just the low 32 bits reach the int, which leaves 1.
    EXPECT_EQ(c.GetValue("Base", "wide", 0), 1);
    // A number too large for long long stops at its maximum before the conversion to unsigned
    // long.
    EXPECT_EQ(c.GetValue("Base", "huge", 0UL),
              static_cast<unsigned long>(std::numeric_limits<long long>::max()));
    // -1 is accepted for an unsigned look-up and wraps round to the largest value.
    EXPECT_EQ(c.GetValue("Base", "minus1", 0UL), std::numeric_limits<unsigned long>::max());
    EXPECT_EQ(c.GetValue("Base", "count", 5UL), 12UL);
    EXPECT_EQ(c.GetValue("Base", "missing", 5UL), 5UL);
    // Doubles follow the same prefix rule: 2.5e3x gives 2500, and x1.5, which does not start with
    // a number, gives 0.
    EXPECT_DOUBLE_EQ(c.GetValue("Base", "ratio", 1.0), 2500.0);
    EXPECT_DOUBLE_EQ(c.GetValue("Base", "half", 1.0), 0.5);
    EXPECT_DOUBLE_EQ(c.GetValue("Base", "nod", 1.0), 0.0);
    // Too large a double becomes infinity, and too small a one becomes zero. The comparison with
    // 0.0 also accepts a negative zero, which equals it.
    EXPECT_EQ(c.GetValue("Base", "over", 1.0), std::numeric_limits<double>::infinity());
    EXPECT_EQ(c.GetValue("Base", "tiny", 1.0), 0.0);
    EXPECT_DOUBLE_EQ(c.GetValue("Base", "missing", 1.25), 1.25);
    // A string literal converts to bool more readily than to std::string, so this also checks that
    // the text look-up is the one that answers.
    EXPECT_EQ(c.GetValue("Base", "missing", "text"), "text");
    EXPECT_TRUE(c.Has("Base", "port"));
    EXPECT_FALSE(c.Has("Base", "missing"));
}

// Builds the second text from the first by turning each \n into \r\n, then compares the two stores
// as a whole, so a carriage return left in any line or name would show.
TEST(ConfigTest, CrLfReadsLikeLf) {
    const std::string lf = "top\n[Base]\nport=1 // x\n\nname=\"a;b\"\n[Other]\nk=v\n";
    std::string crlf;
    for (char ch : lf) {
        crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
    }
    ConfigFile a(lf);
    ConfigFile b(crlf);
    ASSERT_TRUE(a.loaded);
    ASSERT_TRUE(b.loaded);
    EXPECT_EQ(a.config.regions, b.config.regions);
    ASSERT_EQ(a.config.regions.size(), 2u);
    // Lines stay as written, empty lines included; lines before the first header are not kept.
    const std::vector<std::string> base = {"port=1 // x", "", "name=\"a;b\""};
    EXPECT_EQ(a.config.regions[0].first, "Base");
    EXPECT_EQ(a.config.regions[0].second, base);
}

// A failed load returns false and adds no region, so look-ups keep giving their defaults. The
// source path is recorded even when the file is missing, so it does not tell whether a load
// worked.
TEST(ConfigTest, UnreadableOrEmptySourceLeavesStoreAsItWas) {
    TempDir dir;
    mylib::Config c;
    EXPECT_FALSE(c.SetSource(dir.file("missing.ini")));
    EXPECT_EQ(c.source, dir.file("missing.ini"));
    EXPECT_TRUE(c.regions.empty());
    EXPECT_EQ(c.GetValue("Base", "port", 19999), 19999);

    writeFile(dir.file("empty.ini"), "");
    EXPECT_FALSE(c.SetSource(dir.file("empty.ini")));
    // A directory is no configuration file either.
    EXPECT_FALSE(c.SetSource(dir.file("")));
    EXPECT_TRUE(c.regions.empty());
}

// Reload does not clear the store: the new [Base] is added as a second region behind the old one.
// Port therefore stays 1, while extra, which the first region lacks, is found in the second and
// gives 3.
TEST(ConfigTest, ReloadAppendsAndEarlierValuesWin) {
    ConfigFile file("[Base]\nport=1\n");
    ASSERT_TRUE(file.loaded);
    writeFile(file.path(), "[Base]\nport=2\nextra=3\n");
    EXPECT_TRUE(file.config.Reload());
    EXPECT_EQ(file.config.regions.size(), 2u);
    EXPECT_EQ(file.config.GetValue("Base", "port", 0), 1);
    EXPECT_EQ(file.config.GetValue("Base", "extra", 0), 3);
}

// One line to split, with the expected return value and the three output texts after the call.
struct PraseCase {
    const char* line;
    bool result;
    const char* key;  // "K", "V", "C" below mean: left as the caller passed it
    const char* value;
    const char* comment;
};

class PraseLine : public testing::TestWithParam<PraseCase> {};

// The outputs start with marker texts instead of empty ones, so that a part which was left alone
// can be told from a part which was set to empty.
TEST_P(PraseLine, SplitsKeyValueComment) {
    const PraseCase& c = GetParam();
    mylib::Config config;
    std::string key = "K";
    std::string value = "V";
    std::string comment = "C";
    EXPECT_EQ(config.Prase(c.line, key, value, comment), c.result) << c.line;
    EXPECT_EQ(key, c.key) << c.line;
    EXPECT_EQ(value, c.value) << c.line;
    EXPECT_EQ(comment, c.comment) << c.line;
}

// Quotes stay in the value here, unlike in GetValue, and k=a=b ends the value at the second equals
// sign. A comment line returns false and comes back whole as the comment. A key without a value
// still succeeds. An empty value is not stored: "k=//" sets the comment to empty but leaves V.
// With several markers the cut is not simply at the first or the last: "1 # a // b" is cut at #,
// but "1 ; a ;; b" at ;;.
INSTANTIATE_TEST_SUITE_P(Lines, PraseLine,
                         testing::Values(PraseCase{"port=1 // c", true, "port", "1", " c"},
                                         PraseCase{"  # port=1", false, "K", "V", "  # port=1"},
                                         PraseCase{"k=\"a//b\" // c", true, "k", "\"a//b\"", " c"},
                                         PraseCase{"k=\"a//b\"", true, "k", "\"a//b\"", "C"},
                                         PraseCase{"k=a=b", true, "k", "a", "C"},
                                         PraseCase{"justkey", true, "justkey", "V", "C"},
                                         PraseCase{"", false, "K", "V", "C"},
                                         PraseCase{"// only", false, "K", "V", "// only"},
                                         PraseCase{"k=1 ;; x ; y", true, "k", "1", " x ; y"},
                                         PraseCase{"k=1 ; a ;; b", true, "k", "1 ; a", " b"},
                                         PraseCase{"k=1 # a // b", true, "k", "1", " a // b"},
                                         PraseCase{"  k \t= v ", true, "k", "v", "C"},
                                         PraseCase{"=v", true, "", "v", "C"},
                                         PraseCase{"k=//", true, "k", "V", ""}));

// Blanks before the marker are skipped. Empty or blank lines, a single slash and a comment that
// follows a key do not make a comment line.
TEST(ConfigTest, IsCommentLine) {
    EXPECT_TRUE(mylib::isCommentlLine("// x"));
    EXPECT_TRUE(mylib::isCommentlLine(" \t;; x"));
    EXPECT_TRUE(mylib::isCommentlLine("::"));
    EXPECT_TRUE(isCommentlLine("#"));
    EXPECT_TRUE(isCommentlLine(";x"));
    EXPECT_FALSE(isCommentlLine(""));
    EXPECT_FALSE(isCommentlLine("   "));
    EXPECT_FALSE(isCommentlLine("k=1 // c"));
    EXPECT_FALSE(isCommentlLine("/ x"));
}

TEST(ConfigTest, FindLine) {
    ConfigFile file("[Base]\n# port=0\nport2=1\n  port = 5 // indented\n[Base]\nport=6\n");
    ASSERT_TRUE(file.loaded);
    mylib::Config& c = file.config;
    std::string* line = nullptr;
    ASSERT_TRUE(c.FindLine("Base", "port", &line));
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(*line, "  port = 5 // indented");
    // The result points at the stored line itself, not at a copy: index 2, after the comment and
    // port2. Adding lines to the region can move them in memory and leave such a pointer dangling.
    EXPECT_EQ(line, &c.regions[0].second[2]);
    EXPECT_TRUE(c.FindLine("Base", "port2"));
    // The whole key has to match, so por does not find port, just as port did not stop at port2
    // above.
    EXPECT_FALSE(c.FindLine("Base", "por"));
    EXPECT_FALSE(c.FindLine("Other", "port"));
    // The indented line is found but not read: the look-up answers from the next region.
    EXPECT_EQ(c.GetValue("Base", "port", 0), 6);
    // A comment line never defines a key, not even the empty one.
    mylib::Config comments;
    comments.AddValue("R", "# note");
    EXPECT_FALSE(comments.FindLine("R", ""));
}

// An existing line is rewritten where it stands, so the order of lines is kept. Its comment text
// survives, but the marker becomes // whatever it was before, and indentation is dropped. A line
// that had no comment gets no marker. Strings are quoted and followed by two tabs, other types by
// six spaces.
TEST(ConfigTest, SetValueReplacesInPlaceKeepingComment) {
    ConfigFile file(
        "[Base]\n"
        "port=1 // listen\n"
        "plain=1\n"
        "name=old # note\n"
        "  flag = no ; indented\n"
        "tail=x\n");
    ASSERT_TRUE(file.loaded);
    mylib::Config& c = file.config;
    c.SetValue("Base", "port", 2);
    c.SetValue("Base", "plain", 3);
    c.SetValue("Base", "name", "new");
    c.SetValue("Base", "flag", true);
    const std::vector<std::string> expected = {"port=2      // listen", "plain=3",
                                               "name=\"new\"\t\t// note",
                                               "flag=true      // indented", "tail=x"};
    EXPECT_EQ(c.regions[0].second, expected);
    EXPECT_EQ(c.GetValue("Base", "port", 0), 2);
    EXPECT_EQ(c.GetValue("Base", "name", std::string()), "new");
    // This look-up works because the rewrite removed the indentation; as first loaded, GetValue
    // would have passed over the flag line.
    EXPECT_TRUE(c.GetValue("Base", "flag", false));
}

// A key that is not there yet is appended to its region with an empty comment, so the line ends in
// a bare //. The two layouts for strings and other types are the same as for a replaced line.
TEST(ConfigTest, SetValueAppendsLinesOfEachType) {
    ConfigFile file("[Base]\nport=1\n");
    ASSERT_TRUE(file.loaded);
    mylib::Config& c = file.config;
    c.SetValue("Base", "name", std::string("abc"));
    // The literal must be stored as quoted text and not be taken for a bool.
    c.SetValue("Base", "cstr", "xyz");
    c.SetValue("Base", "n", -5);
    c.SetValue("Base", "on", false);
    c.SetValue("Base", "u", 7UL);
    c.SetValue("Base", "d", 2.5);
    // Doubles are written with six significant digits: 1234567 becomes 1.23457e+06, so a value
    // with more digits does not come back exactly.
    c.SetValue("Base", "big", 1234567.0);
    // Setting a key in an unknown region creates that region at the end.
    c.SetValue("New", "k", 1);
    ASSERT_EQ(c.regions.size(), 2u);
    const std::vector<std::string> base = {
        "port=1",           "name=\"abc\"\t\t//", "cstr=\"xyz\"\t\t//", "n=-5      //",
        "on=false      //", "u=7      //",        "d=2.5      //",      "big=1.23457e+06      //"};
    EXPECT_EQ(c.regions[0].second, base);
    EXPECT_EQ(c.regions[1].first, "New");
    EXPECT_EQ(c.regions[1].second, std::vector<std::string>{"k=1      //"});
    EXPECT_EQ(c.GetValue("Base", "name", std::string()), "abc");
    EXPECT_DOUBLE_EQ(c.GetValue("Base", "d", 0.0), 2.5);
}

// With a value and a comment, AddValue formats the line as SetValue does and puts the comment text
// right after the //. With just a region and a text, it stores the text unchanged, even if that is
// no key and value. The first use of a region name creates the region.
TEST(ConfigTest, AddValueWithCommentAndRawLine) {
    mylib::Config c;
    c.AddValue("R", "s", std::string("v"), "text");
    c.AddValue("R", "b", true, "yes");
    c.AddValue("R", "i", 3, "three");
    c.AddValue("R", "u", 4UL, "four");
    c.AddValue("R", "d", 0.5, "half");
    c.AddValue("R", "raw line");
    c.AddValue("S", "other");
    ASSERT_EQ(c.regions.size(), 2u);
    const std::vector<std::string> lines = {"s=\"v\"\t\t//text", "b=true      //yes",
                                            "i=3      //three",  "u=4      //four",
                                            "d=0.5      //half", "raw line"};
    EXPECT_EQ(c.regions[0].second, lines);
    EXPECT_EQ(c.regions[1].second, std::vector<std::string>{"other"});
}

// Keys, values and comments can contain % sequences, so they must reach the line as data; used as
// a format string, %d or %s would read arguments that do not exist.
TEST(ConfigTest, PercentSignsAreWrittenAsTheyStand) {
    mylib::Config c;
    c.SetValue("R", "fmt", "%d items %s");
    c.AddValue("R", "k%s", 5, "100% %x");
    const std::vector<std::string> lines = {"fmt=\"%d items %s\"\t\t//", "k%s=5      //100% %x"};
    EXPECT_EQ(c.regions[0].second, lines);
    EXPECT_EQ(c.GetValue("R", "fmt", std::string()), "%d items %s");
}

// The index counts lines from the start of each region and is not carried over to the next one of
// the same name. Index 2 is past the single line of the first [Base], so the second answers with
// its own third line, z=7. An index beyond both regions, a negative one or an unknown name returns
// false.
TEST(ConfigTest, EnumRegion) {
    ConfigFile file("[Base]\na=1 // one\n[Base]\nx=9\ny=8\nz=7\n");
    ASSERT_TRUE(file.loaded);
    mylib::Config& c = file.config;
    std::string key, value, comment;
    EXPECT_TRUE(c.EnumRegion(0, "Base", key, value, comment));
    EXPECT_EQ(key, "a");
    EXPECT_EQ(value, "1");
    EXPECT_EQ(comment, " one");
    // Index 2 is beyond the first region: the second region of the name answers.
    EXPECT_TRUE(c.EnumRegion(2, "Base", key, value, comment));
    EXPECT_EQ(key, "z");
    EXPECT_EQ(value, "7");
    EXPECT_FALSE(c.EnumRegion(3, "Base", key, value, comment));
    EXPECT_FALSE(c.EnumRegion(-1, "Base", key, value, comment));
    EXPECT_FALSE(c.EnumRegion(0, "Nope", key, value, comment));
}

// Saving normalizes the file: line ends become \n, text before the first header is gone and blank
// lines inside a region are dropped, while comment lines stay. Two newlines follow each region,
// even an empty one. New keys go to the end of their region and new regions to the end of the
// file.
TEST(ConfigTest, SaveRoundTrip) {
    ConfigFile file(
        "preamble=1\r\n"
        "[Base]\r\n"
        "port=1 // listen\r\n"
        "\r\n"
        "  # note\r\n"
        "[Empty]\r\n");
    ASSERT_TRUE(file.loaded);
    mylib::Config& c = file.config;
    c.SetValue("Base", "port", 2);
    c.SetValue("Base", "name", "a b");
    c.SetValue("Added", "ratio", 0.25);
    c.Save();
    const std::string expected =
        "[Base]\n"
        "port=2      // listen\n"
        "  # note\n"
        "name=\"a b\"\t\t//\n"
        "\n\n"
        "[Empty]\n"
        "\n\n"
        "[Added]\n"
        "ratio=0.25      //\n"
        "\n\n";
    EXPECT_EQ(readFile(file.path()), expected);

    // A fresh store is needed here, because loading into the old one would append to it and the
    // earlier values would hide what was written.
    mylib::Config again;
    ASSERT_TRUE(again.SetSource(file.path()));
    EXPECT_EQ(again.GetValue("Base", "port", 0), 2);
    EXPECT_EQ(again.GetValue("Base", "name", std::string()), "a b");
    EXPECT_DOUBLE_EQ(again.GetValue("Added", "ratio", 0.0), 0.25);
    EXPECT_EQ(again.GetValue("Base", "preamble", 0), 0);
    EXPECT_EQ(again.regions.size(), 3u);
}

// The lengths are given because a string built from the bare literal would end at the NUL. The
// input has 18 bytes; the two newlines after each of the two regions make 22.
TEST(ConfigTest, SaveKeepsBytesAfterNul) {
    ConfigFile file(std::string("[A]\nk=a\0b\n[B]\nz=1\n", 18));
    ASSERT_TRUE(file.loaded);
    file.config.Save();
    EXPECT_EQ(readFile(file.path()), std::string("[A]\nk=a\0b\n\n\n[B]\nz=1\n\n\n", 22));
}

// Save reports no error and does not create the missing directories.
TEST(ConfigTest, SaveToUnwritablePathIsSilent) {
    TempDir dir;
    mylib::Config c;
    c.source = dir.file("no/such/dir/x.ini");
    c.AddValue("R", "k=1");
    c.Save();
    EXPECT_FALSE(fs::exists(c.source));
}

}  // namespace
