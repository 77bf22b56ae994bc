// Path splitting, existence checks, directory creation, directory walk,
// removing, copying and whole-file writing.
#include "mylib/myfunction.h"

#include <gtest/gtest.h>

#include "tests/support/TestFiles.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace {

using qir_test::CurrentDir;
using qir_test::readFile;
using qir_test::TempDir;
using qir_test::writeFile;

namespace fs = std::filesystem;
using std::string;

// symlink_status does not follow links, so a link to a regular file gives false.
bool isRegular(const string& path) {
    return fs::is_regular_file(fs::symlink_status(path));
}

// A directory name that a shell would turn into several commands.
const string kHostileName = "we ird 'q\" $(touch PWNED1) ; touch PWNED2 `touch PWNED3` & x";

// A touch run by a shell would create its marker in the current directory, so callers change into
// dir before the calls they test.
bool anyMarkerIn(const string& dir) {
    for (const char* marker : {"PWNED1", "PWNED2", "PWNED3"}) {
        if (fs::exists(dir + "/" + marker)) {
            return true;
        }
    }
    return false;
}

// ---- Path splitting ----------------------------------------------------------

TEST(ExtractionPath, Table) {
    // Both kinds of slash separate, and the last one counts: in "a/b\c" that is the backslash at
    // index 3, which leaves "a/b". A path without a separator comes back whole, while a lone
    // separator gives an empty string.
    const struct {
        string path;
        bool withSeparator;
        string expected;
    } cases[] = {
        {"/", true, ""},
        {"\\", false, ""},
        {"", true, ""},
        {"a", true, "a"},
        {"/usr", true, "/usr"},  // index 0 is never taken for a separator
        {"/usr", false, "/usr"},
        {"dir/sub/file", true, "dir/sub/"},
        {"dir/sub/file", false, "dir/sub"},
        {"a\\b/c", true, "a\\b/"},
        {"a/b\\c", false, "a/b"},
        {"a/b\\c", true, "a/b\\"},
        {"dir/", true, "dir/"},
        {"dir/", false, "dir"},
        {"/service", false, "/service"},
        {"c:\\tools\\qir.exe", false, "c:\\tools"},
        {"noseparator", false, "noseparator"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(mylib::extractionPath(c.path, c.withSeparator), c.expected)
            << c.path << " " << c.withSeparator;
    }
}

TEST(ExtractionFileName, Table) {
    // The name starts after the last separator, and stripping cuts at its last dot: "lib.a.dylib"
    // becomes "lib.a". A name whose only dot comes first, such as ".hidden", is stripped to
    // nothing. "/usr" stays whole, as in the table for extractionPath.
    const struct {
        string path;
        bool strip;
        string expected;
    } cases[] = {
        {"dir/lib.a.dylib", true, "lib.a"},
        {"dir/lib.a.dylib", false, "lib.a.dylib"},
        {"dir/.hidden", true, ""},
        {"dir/.hidden", false, ".hidden"},
        {"dir/", true, ""},
        {"dir/", false, ""},
        {"/usr", false, "/usr"},
        {"/usr", true, "/usr"},
        {"/", true, ""},
        {"\\", false, ""},
        {"", true, ""},
        {"a", true, "a"},
        {"a.b", true, "a"},
        {"c:\\x\\y.txt", true, "y"},
        {"a/b\\c.d", false, "c.d"},
        {"/opt/bin/qir service", true, "qir service"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(mylib::extractionFileName(c.path, c.strip), c.expected)
            << c.path << " " << c.strip;
    }
}

TEST(ExtractionFileExt, Table) {
    // The result includes the dot and looks only at the file name, so the dot in "dir.d/file"
    // gives no extension. A lone "." gives none either, yet ".hidden" counts as an extension in
    // full.
    const struct {
        string path;
        string expected;
    } cases[] = {
        {"dir/archive.tar.gz", ".gz"},
        {"dir.d/file", ""},
        {".", ""},
        {"plugins/libx.dylib", ".dylib"},
        {"x/.hidden", ".hidden"},
        {"", ""},
        {"noext", ""},
        {"a\\b.so", ".so"},
        {"dir/", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(mylib::extractionFileExt(c.path), c.expected) << c.path;
    }
}

TEST(IsRelativePath, Table) {
    // The first character decides: a leading dot means relative, even for ".hidden", while
    // "plugins/a" is not relative in this sense.
    const struct {
        string path;
        bool expected;
    } cases[] = {
        {"", false},        {"./x", true},        {"../x", true},  {".hidden", true},
        {"plugins", false}, {"plugins/a", false}, {"/abs", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(mylib::isRelativePath(c.path), c.expected) << c.path;
    }
}

TEST(Convert2AbsolutePath, Table) {
    const string wd = fs::canonical("/proc/self/exe").parent_path().string() + "/";
    // The expected values below are built from wd, so a mismatch here ends the test instead of
    // failing several rows.
    ASSERT_EQ(mylib::getWorkingDir(true), wd);
    // Only the rows with a leading dot gain the program's directory, and their "./" or "../" is
    // kept, not resolved. "rel/x" comes back unchanged.
    const struct {
        string path;
        string expected;
    } cases[] = {
        {"a\\\\b", "a/b"},  // two backslashes give one slash
        {"a\\b", "a/b"},
        {"\\\\\\", "//"},  // a pair, then the one left
        {".\\plugins", wd + "./plugins"},
        {"./plugins", wd + "./plugins"},
        {"../up", wd + "../up"},
        {"/abs\\x", "/abs/x"},
        {"rel/x", "rel/x"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(mylib::convert2AbsolutePath(c.path), c.expected) << c.path;
    }
}

// ---- Existence checks and mkdir ----------------------------------------------

TEST(FileChecks, Table) {
    TempDir tmp;
    writeFile(tmp / "file", "x");
    ::mkdir((tmp / "dir").c_str(), 0700);
    fs::create_directory_symlink(tmp / "dir", tmp / "dirlink");
    // A link whose target does not exist must count as missing, which shows that the checks follow
    // links.
    fs::create_symlink(tmp / "missing", tmp / "dangling");
    // IsFileExist is true for directories too, so it means that something is there, not that it is
    // a regular file. "file/below" cannot exist because one of its parents is a plain file.
    const struct {
        string path;
        bool fileExist;
        bool dirExist;
    } cases[] = {
        {"", false, false},
        {tmp / "file", true, false},
        {tmp / "dir", true, true},
        {tmp / "dirlink", true, true},
        {tmp / "dangling", false, false},
        {tmp / "missing", false, false},
        {tmp / "file/below", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(mylib::IsFileExist(c.path), c.fileExist) << c.path;
        EXPECT_EQ(mylib::IsDirExist(c.path), c.dirExist) << c.path;
        EXPECT_EQ(mylib::IsDir(c.path), c.dirExist) << c.path;
    }
}

TEST(Mkdir, RecursiveCreatesEveryLevelWithMode0775) {
    TempDir tmp;
    // With the umask at 0 the requested mode reaches the disk unchanged; a umask of 022 would turn
    // 0775 into 0755. The umask belongs to the whole process, so it is put back right after the
    // call.
    const mode_t saved = umask(0);
    mylib::mkdir(tmp / "a/b/tmp", true);
    umask(saved);
    for (const char* level : {"a", "a/b", "a/b/tmp"}) {
        struct stat st;
        ASSERT_EQ(stat((tmp / level).c_str(), &st), 0) << level;
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        // The mask drops the file type bits from st_mode and keeps the permission, set-id and
        // sticky bits.
        EXPECT_EQ(st.st_mode & 07777, 0775u) << level;
    }
}

TEST(Mkdir, ExistingPathIsLeftAlone) {
    TempDir tmp;
    mylib::mkdir(tmp / "x/y", true);
    writeFile(tmp / "x/y/keep", "data");
    mylib::mkdir(tmp / "x/y", true);
    mylib::mkdir(tmp / "x/y", false);
    // Doubled and trailing separators name the same directory and must not create another one.
    mylib::mkdir(tmp.path().string() + "//x//y/", true);
    EXPECT_EQ(readFile(tmp / "x/y/keep"), "data");
    // A default-constructed iterator marks the end, so the distance is the number of entries: "x"
    // alone.
    EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 1);
}

TEST(Mkdir, FailsSilently) {
    TempDir tmp;
    writeFile(tmp / "plain", "x");
    // Nothing can be created below a plain file. The function reports no result, so the test looks
    // at what is on disk afterwards.
    mylib::mkdir(tmp / "plain/sub/deeper", true);
    EXPECT_TRUE(isRegular(tmp / "plain"));
    EXPECT_FALSE(fs::exists(tmp / "plain/sub"));

    mylib::mkdir(tmp / "nothere/child", false);  // no parent, not recursive
    EXPECT_FALSE(fs::exists(tmp / "nothere"));
    // For empty paths the only requirement is that the calls return normally.
    mylib::mkdir("", true);
    mylib::mkdir("", false);
}

TEST(Mkdir, RelativePathBelowTheCurrentDirectory) {
    TempDir tmp;
    {
        CurrentDir cd(tmp.path());
        mylib::mkdir("rel/one/two", true);
        mylib::mkdir("single", false);
    }
    EXPECT_TRUE(fs::is_directory(tmp / "rel/one/two"));
    EXPECT_TRUE(fs::is_directory(tmp / "single"));
}

// ---- Directory walk ------------------------------------------------------------

struct Walk {
    // Paths are stored in the order of the calls. That order depends on the file system, so tests
    // with several files compare sets or counts.
    std::vector<string> seen;
    string stopBelow;  // answer true for every path that starts with this (if set)
};

// The context must point to a Walk. The path is stored before the answer is worked out, so the
// path that causes a stop is also in seen.
bool record(void* context, string fullPath) {
    Walk* walk = static_cast<Walk*>(context);
    walk->seen.push_back(fullPath);
    // An empty prefix would match every path, so it is ruled out first. A path shorter than the
    // prefix compares as different.
    return !walk->stopBelow.empty() &&
           fullPath.compare(0, walk->stopBelow.size(), walk->stopBelow) == 0;
}

// The set hides duplicates as well as order, so callers also check the size of the vector.
std::set<string> asSet(const std::vector<string>& v) {
    return std::set<string>(v.begin(), v.end());
}

TEST(EnumFile, VisitsFilesSkipsHiddenAndDoesNotFollowLinks) {
    TempDir tmp;
    fs::create_directories(tmp / "d/sub");
    fs::create_directories(tmp / "d/.hiddendir");
    fs::create_directories(tmp / "elsewhere");
    writeFile(tmp / "d/f1", "");
    writeFile(tmp / "d/.hidden", "");
    writeFile(tmp / "d/sub/f2", "");
    writeFile(tmp / "d/.hiddendir/f3", "");
    writeFile(tmp / "elsewhere/inside", "");
    fs::create_directory_symlink(tmp / "elsewhere", tmp / "d/sub/link");
    // This link leads back to its own ancestor, so a walk that followed links would keep
    // re-entering the tree.
    fs::create_directory_symlink(tmp / "d", tmp / "d/sub/cycle");

    Walk walk;
    mylib::EnumFile(tmp / "d", &record, &walk);
    // Both links are reported like files although they point to directories, and nothing behind
    // them appears.
    EXPECT_EQ(asSet(walk.seen), (std::set<string>{tmp / "d/f1", tmp / "d/sub/f2",
                                                  tmp / "d/sub/link", tmp / "d/sub/cycle"}));
    EXPECT_EQ(walk.seen.size(), 4u);
}

TEST(EnumFile, DirectoryEndingInSeparatorGivesDoubledSeparator) {
    TempDir tmp;
    writeFile(tmp / "f", "");
    Walk walk;
    mylib::EnumFile(tmp.path().string() + "/", &record, &walk);
    // The walk puts a separator between directory and name without looking for one already there:
    // "tmp/" and "f" give "tmp//f".
    EXPECT_EQ(walk.seen, (std::vector<string>{tmp.path().string() + "//f"}));
}

TEST(EnumFile, StopEndsOnlyTheCurrentDirectory) {
    TempDir tmp;
    fs::create_directories(tmp / "top/sub");
    for (const char* f : {"top/a", "top/b", "top/sub/s1", "top/sub/s2", "top/sub/s3"}) {
        writeFile(tmp / f, "");
    }
    Walk walk;
    // The trailing slash limits the stop to entries inside sub. The first one found there ends
    // that directory, so one of its three files is seen besides a and b, which makes 3. Which one
    // it is depends on the directory order, so it is not checked by name.
    walk.stopBelow = tmp / "top/sub/";
    mylib::EnumFile(tmp / "top", &record, &walk);
    const std::set<string> seen = asSet(walk.seen);
    EXPECT_EQ(walk.seen.size(), 3u);
    EXPECT_TRUE(seen.count(tmp / "top/a"));
    EXPECT_TRUE(seen.count(tmp / "top/b"));

    // A stop in the top directory ends the whole walk at once.
    Walk first;
    first.stopBelow = tmp / "top/sub/";
    mylib::EnumFile(tmp / "top/sub", &record, &first);
    EXPECT_EQ(first.seen.size(), 1u);
}

TEST(EnumFile, UnreadableDirectoryCallsNothing) {
    TempDir tmp;
    writeFile(tmp / "plain", "");
    // The three cases are a path that does not exist, one that is not a directory, and an empty
    // one.
    for (const string& dir : {tmp / "missing", tmp / "plain", string()}) {
        Walk walk;
        mylib::EnumFile(dir, &record, &walk);
        EXPECT_TRUE(walk.seen.empty()) << dir;
    }
}

// ---- Removing -------------------------------------------------------------------

TEST(RmFile, ResultAndErrorNumber) {
    TempDir tmp;
    writeFile(tmp / "f", "x");
    ::mkdir((tmp / "empty").c_str(), 0700);
    ::mkdir((tmp / "full").c_str(), 0700);
    writeFile(tmp / "full/x", "x");

    EXPECT_EQ(mylib::rmFile(tmp / "f"), 0);
    EXPECT_FALSE(fs::exists(tmp / "f"));
    // An empty directory is removed just like a file; one with contents is refused below and keeps
    // them.
    EXPECT_EQ(mylib::rmFile(tmp / "empty"), 0);
    EXPECT_FALSE(fs::exists(tmp / "empty"));

    EXPECT_EQ(mylib::rmFile(tmp / "full"), -1);
    EXPECT_TRUE(fs::exists(tmp / "full/x"));

    // Clearing errno first proves that ENOENT comes from the failed removal. The checks after it
    // read the value that rmFile left, so no call that might change errno belongs between them.
    errno = 0;
    EXPECT_EQ(mylib::rmFile(tmp / "gone"), -1);
    EXPECT_EQ(mylib::getLastErrorCode(), static_cast<long>(ENOENT));
    EXPECT_EQ(mylib::getLastErrorMessage(), std::strerror(ENOENT));
}

TEST(RmDir, RemovesTheWholeTree) {
    TempDir tmp;
    // Hidden entries must go as well, although EnumFile skips them: a single one left behind would
    // keep its parent directory from being removed.
    fs::create_directories(tmp / "victim/a/b/.hidden_dir");
    writeFile(tmp / "victim/top", "1");
    writeFile(tmp / "victim/.dotfile", "2");
    writeFile(tmp / "victim/a/b/deep", "3");
    writeFile(tmp / "victim/a/b/.hidden_dir/h", "4");
    mylib::rmDir(tmp / "victim");
    EXPECT_FALSE(fs::exists(tmp / "victim"));
    EXPECT_TRUE(fs::is_directory(tmp.path()));
}

TEST(RmDir, BackslashesAndMissingPaths) {
    TempDir tmp;
    fs::create_directories(tmp / "win/sub");
    writeFile(tmp / "win/sub/f", "");
    // Backslashes count as separators here too. Only the last directory named is removed, and its
    // parent stays.
    mylib::rmDir(tmp.path().string() + "\\win\\sub");
    EXPECT_FALSE(fs::exists(tmp / "win/sub"));
    EXPECT_TRUE(fs::is_directory(tmp / "win"));

    mylib::rmDir(tmp / "does/not/exist");
    mylib::rmDir("");
    EXPECT_TRUE(fs::is_directory(tmp / "win"));
}

TEST(RmDir, LinkIsRemovedAndItsTargetKept) {
    TempDir tmp;
    fs::create_directories(tmp / "target/inner");
    writeFile(tmp / "target/keep", "k");
    writeFile(tmp / "target/inner/keep2", "k");
    fs::create_directory_symlink(tmp / "target", tmp / "link");
    fs::create_directories(tmp / "tree");
    // The link is tested in two places: inside a tree being removed, and as the path passed to
    // rmDir itself.
    fs::create_directory_symlink(tmp / "target", tmp / "tree/link");

    mylib::rmDir(tmp / "tree");
    // Asking about the link itself matters, since plain exists would follow it and report a
    // leftover dangling link as gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp / "tree")));
    mylib::rmDir(tmp / "link");
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp / "link")));
    EXPECT_EQ(readFile(tmp / "target/keep"), "k");
    EXPECT_EQ(readFile(tmp / "target/inner/keep2"), "k");
}

TEST(RmDir, NoShellEverParsesThePath) {
    TempDir tmp;
    const string dir = tmp / kHostileName;
    fs::create_directories(dir + "/sub");
    writeFile(dir + "/sub/f", "x");
    {
        // A command hidden in the name would create its marker relative to the current directory,
        // so that has to be the directory searched below.
        CurrentDir cd(tmp.path());
        mylib::rmDir(dir);
        mylib::rmDir(kHostileName);  // already gone; relative form
    }
    EXPECT_FALSE(fs::exists(dir));
    EXPECT_FALSE(anyMarkerIn(tmp.path()));
}

// ---- Copying ----------------------------------------------------------------------

TEST(Xcopy, Files) {
    TempDir tmp;
    // The zero byte in the middle would cut the copy to three bytes if the contents were handled
    // as a C string.
    writeFile(tmp / "src.txt", string("abc\0def", 7));
    ::mkdir((tmp / "dest").c_str(), 0700);

    mylib::xcopy(tmp / "src.txt", tmp / "new.txt");  // to a new name
    EXPECT_EQ(readFile(tmp / "new.txt"), string("abc\0def", 7));

    // The old content is longer than the new, so bytes would remain after the seventh if the
    // target were not truncated.
    writeFile(tmp / "old.txt", "a much longer previous content");
    mylib::xcopy(tmp / "src.txt", tmp / "old.txt");  // replaces an existing file
    EXPECT_EQ(readFile(tmp / "old.txt"), string("abc\0def", 7));

    mylib::xcopy(tmp / "src.txt", tmp / "dest");  // into an existing directory
    EXPECT_EQ(readFile(tmp / "dest/src.txt"), string("abc\0def", 7));

    mylib::xcopy(tmp.path().string() + "\\src.txt", tmp.path().string() + "\\win.txt");
    EXPECT_EQ(readFile(tmp / "win.txt"), string("abc\0def", 7));

    // A missing source must not leave an empty target behind.
    mylib::xcopy(tmp / "missing", tmp / "nothing");
    EXPECT_FALSE(fs::exists(tmp / "nothing"));
}

// The tree covers the cases a copy can miss: a nested directory, a hidden file and a link. The
// link target is relative, so in a copy it leads to the copied file.
void makeSourceTree(const string& root) {
    fs::create_directories(root + "/sub/deeper");
    writeFile(root + "/a", "A");
    writeFile(root + "/.hidden", "H");
    writeFile(root + "/sub/deeper/b", "B");
    fs::create_symlink("a", root + "/link_to_a");
}

void expectCopyOfSourceTree(const string& root) {
    EXPECT_EQ(readFile(root + "/a"), "A") << root;
    EXPECT_EQ(readFile(root + "/.hidden"), "H") << root;
    EXPECT_EQ(readFile(root + "/sub/deeper/b"), "B") << root;
    // Reading through the link would also succeed if it had been turned into a regular file, so
    // the link and its stored target are checked themselves.
    EXPECT_TRUE(fs::is_symlink(root + "/link_to_a")) << root;
    EXPECT_EQ(fs::read_symlink(root + "/link_to_a"), "a") << root;
}

TEST(Xcopy, DirectoryToNewNameBecomesThatName) {
    TempDir tmp;
    makeSourceTree(tmp / "src");
    mylib::xcopy(tmp / "src", tmp / "copy");
    expectCopyOfSourceTree(tmp / "copy");
    // The target did not exist, so the contents land directly in it, without a further level named
    // after the source.
    EXPECT_FALSE(fs::exists(tmp / "copy/src"));
}

TEST(Xcopy, DirectoryIntoExistingDirectoryKeepsItsName) {
    TempDir tmp;
    makeSourceTree(tmp / "src");
    fs::create_directories(tmp / "dest");
    mylib::xcopy(tmp / "src", tmp / "dest");
    expectCopyOfSourceTree(tmp / "dest/src");

    // Again, with a trailing separator on the source and a changed file: replaced.
    writeFile(tmp / "src/a", "A2");
    // This relies on the first copy, which left dest/src in place. The trailing separator must
    // neither lose the name "src" nor put a second src inside the first.
    mylib::xcopy(tmp / "src/", tmp / "dest/");
    EXPECT_EQ(readFile(tmp / "dest/src/a"), "A2");
    EXPECT_FALSE(fs::exists(tmp / "dest/src/src"));
}

TEST(Xcopy, LinkToADirectoryIsCopiedAsALink) {
    TempDir tmp;
    makeSourceTree(tmp / "src");
    fs::create_directory_symlink(tmp / "src", tmp / "srclink");
    fs::create_directories(tmp / "dest");
    mylib::xcopy(tmp / "srclink", tmp / "dest");
    EXPECT_TRUE(fs::is_symlink(tmp / "dest/srclink"));
    EXPECT_EQ(fs::read_symlink(tmp / "dest/srclink"), tmp / "src");
    // The target lies in the tree the link points to, yet this is allowed because just the link is
    // copied. Copying the directory itself there is refused, as the next test shows.
    mylib::xcopy(tmp / "srclink", tmp / "src");  // the link, not the tree it points to
    EXPECT_TRUE(fs::is_symlink(tmp / "src/srclink"));
}

TEST(Xcopy, DirectoryIntoItselfIsRefused) {
    TempDir tmp;
    makeSourceTree(tmp / "src");
    // Both targets are existing directories, so the copies would land in src/sub/src and src/src,
    // inside the tree being read, and the copy could run into its own output.
    mylib::xcopy(tmp / "src", tmp / "src/sub");
    mylib::xcopy(tmp / "src", tmp / "src");
    EXPECT_FALSE(fs::exists(tmp / "src/sub/src"));
    EXPECT_FALSE(fs::exists(tmp / "src/src"));
    expectCopyOfSourceTree(tmp / "src");
}

TEST(Xcopy, NoShellEverParsesThePaths) {
    TempDir tmp;
    const string src = tmp / kHostileName;
    makeSourceTree(src);
    {
        CurrentDir cd(tmp.path());
        // A directory is copied by absolute path and a single file by relative path, so both kinds
        // of copy meet the special characters.
        mylib::xcopy(src, tmp / (kHostileName + " copy"));
        mylib::xcopy(kHostileName + "/a", kHostileName + " file");
    }
    expectCopyOfSourceTree(tmp / (kHostileName + " copy"));
    EXPECT_EQ(readFile(tmp / (kHostileName + " file")), "A");
    EXPECT_FALSE(anyMarkerIn(tmp.path()));
}

// ---- Whole-file write ---------------------------------------------------------------

TEST(SaveBinaryFile, WritesEveryByteAndTruncates) {
    TempDir tmp;
    const string path = tmp / "out.bin";
    string all;
    // All 256 byte values occur, among them zero and the line end characters, which text handling
    // could cut short or change. The counter is an int because a char could not reach 256.
    for (int b = 0; b < 256; ++b) {
        all += static_cast<char>(b);
    }
    mylib::saveBinaryFile(path, all);
    EXPECT_EQ(readFile(path), all);

    // Two bytes replace 256, so any rest of the old content would show. The length is given
    // because the literal alone would make an empty string.
    mylib::saveBinaryFile(path, string("\0\0", 2));
    EXPECT_EQ(readFile(path), string("\0\0", 2));

    // Empty data must still leave a file, now of size 0, and not remove it or keep the old bytes.
    mylib::saveBinaryFile(path, "");
    EXPECT_TRUE(isRegular(path));
    EXPECT_EQ(fs::file_size(path), 0u);

    // Missing parent directories are not created, so even "no" must be absent afterwards.
    mylib::saveBinaryFile(tmp / "no/such/dir/file", "x");  // silent
    EXPECT_FALSE(fs::exists(tmp / "no"));
}

}  // namespace
