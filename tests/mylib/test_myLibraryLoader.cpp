/*
 * Loads real libraries through the os_ functions, myLibraryLoader and its proxy, and checks which
 * file was opened and when it is closed again. Two fixture libraries export the same function with
 * different results, 1 and 2, so calling it tells which one a handle belongs to. A test copies a
 * fixture into a temporary directory, sets the loader's directory, calls load and then resolve;
 * unload, destruction or a move ends the hold on the library. The state of the process is probed
 * separately from the loader's own fields. The last test sends the global logger to its own
 * directory and reads the files back once it has stopped.
 */
#include "myLibraryLoader.h"
#include "myLogManager.h"
#include "myfunction.h"

#include <dlfcn.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/TestFiles.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using qir_test::CurrentDir;
using qir_test::TempDir;
using qir_test::writeFile;

namespace fs = std::filesystem;

// Symbols arrive as void* and are called through this type, so it must match the function the
// fixtures export.
typedef int (*FixtureId)();

// Removes a file when the object goes away.
class FileGuard {
public:
    explicit FileGuard(std::string path) : m_path(std::move(path)) {}
    ~FileGuard() {
        // The error_code overload reports a missing file instead of throwing; an exception leaving
        // the destructor would end the process.
        std::error_code ignored;
        fs::remove(m_path, ignored);
    }

private:
    std::string m_path;
};

// Copies fixture library 1 or 2 to path, creating missing directories.
void placeFixture(int id, const std::string& path) {
    // copy_file does not create parent directories, so they have to exist first.
    fs::create_directories(fs::path(path).parent_path());
    // An id other than 1 selects the second fixture.
    fs::copy_file(id == 1 ? LOADER_FIXTURE_1 : LOADER_FIXTURE_2, path,
                  fs::copy_options::overwrite_existing);
}

// The file a handle's library was opened from, as the system recorded it.
std::string openedPath(void* handle) {
    // Goes from handle to symbol address to the image containing that address. The path is
    // compared as text by the callers, so a doubled slash in it counts. If a step fails the result
    // is an empty string.
    void* symbol = dlsym(handle, "loader_fixture_id");
    Dl_info info{};
    if (symbol == nullptr || dladdr(symbol, &info) == 0 || info.dli_fname == nullptr) {
        return std::string();
    }
    return info.dli_fname;
}

int fixtureId(void* symbol) {
    // -1 is no fixture's number, so an unresolved symbol shows up as a failed comparison instead
    // of a call through null.
    return symbol == nullptr ? -1 : reinterpret_cast<FixtureId>(symbol)();
}

// Whether the library at path is currently loaded in the process.
bool isLoaded(const std::string& path) {
    // RTLD_NOLOAD yields a handle only for a library that is already loaded, so asking does not
    // load it.
    void* handle = dlopen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    if (handle == nullptr) {
        return false;
    }
    // A successful dlopen adds a reference even with RTLD_NOLOAD. Without this close the probe
    // itself would keep the library loaded and later checks for its unloading would fail.
    dlclose(handle);
    return true;
}

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
    // The search resumes behind the inserted text, so a replacement that contains from is not
    // replaced again. from must not be empty: it would match at every position and the loop would
    // never end.
    for (std::string::size_type pos = text.find(from); pos != std::string::npos;
         pos = text.find(from, pos + to.size())) {
        text.replace(pos, from.size(), to);
    }
    return text;
}

// "@" in the texts below stands for the test's temporary directory; the
// directory handed to os_dlopen is @/D.
struct NamingCase {
    const char* name;
    const char* placedAt;  // where the test puts the library
    // Compared character by character with what the system recorded, so it may differ from
    // placedAt in slashes or be relative while naming the same file.
    const char* opened;    // the full path the loader must open
    // Used only for names without a path of their own.
    const char* directory;
};

class Naming : public testing::TestWithParam<NamingCase> {};

TEST_P(Naming, OpensExactlyOnePath) {
    const NamingCase& c = GetParam();
    TempDir root;
    // The "sub" rows open a relative path, which resolves against the current directory and not
    // against the one passed in. Declared after root, so it is destroyed before root.
    const CurrentDir cwd(root.path());
    const std::string name = replaceAll(c.name, "@", root.path());
    const std::string directory = replaceAll(c.directory, "@", root.path());
    const std::string opened = replaceAll(c.opened, "@", root.path());
    const std::string placedAt = replaceAll(c.placedAt, "@", root.path());

    // A non-empty start value makes any write to the error text visible, even one that merely
    // clears it.
    std::string error = "untouched";
    // Nothing there yet: no library, and the error text is left alone.
    EXPECT_EQ(os_dlopen(directory, name, error), nullptr);
    EXPECT_EQ(error, "untouched");

    placeFixture(1, placedAt);
    void* handle = os_dlopen(directory, name, error);
    ASSERT_NE(handle, nullptr) << name;
    EXPECT_EQ(openedPath(handle), opened);
    EXPECT_EQ(fixtureId(os_dlsym(handle, "loader_fixture_id")), 1);
    EXPECT_EQ(error, "untouched");
    os_dlclose(handle);
    // Closing the handle must drop the last reference; the lookups above added none.
    EXPECT_FALSE(isLoaded(placedAt));
}

// The rows fix how a name becomes a path. "lib" is put in front if absent, and ".dylib" is
// appended unless the name already has a library ending: "bar.so" becomes "libbar.so" and
// "libbar.so.1" stays, but "foo.bundle" becomes "libfoo.bundle.dylib". A name with a path keeps
// that path and ignores the directory, and a second slash appears before the file name:
// "@\p\libqux" opens "@/p//libqux.dylib". Backslashes turn into slashes in both name and
// directory, as the last row shows for the directory.
INSTANTIATE_TEST_SUITE_P(
    Names, Naming,
    testing::Values(NamingCase{"foo", "@/D/libfoo.dylib", "@/D/libfoo.dylib", "@/D"},
                    NamingCase{"libfoo", "@/D/libfoo.dylib", "@/D/libfoo.dylib", "@/D"},
                    NamingCase{"libfoo.dylib", "@/D/libfoo.dylib", "@/D/libfoo.dylib", "@/D"},
                    NamingCase{"foo.dylib", "@/D/libfoo.dylib", "@/D/libfoo.dylib", "@/D"},
                    NamingCase{"libbar.so.1", "@/D/libbar.so.1", "@/D/libbar.so.1", "@/D"},
                    NamingCase{"bar.so", "@/D/libbar.so", "@/D/libbar.so", "@/D"},
                    NamingCase{"foo.bundle", "@/D/libfoo.bundle.dylib", "@/D/libfoo.bundle.dylib",
                               "@/D"},
                    NamingCase{"@/p/libqux.dylib", "@/p/libqux.dylib", "@/p//libqux.dylib", "@/D"},
                    NamingCase{"@\\p\\libqux", "@/p/libqux.dylib", "@/p//libqux.dylib", "@/D"},
                    NamingCase{"sub\\libq", "@/sub/libq.dylib", "sub//libq.dylib", "@/D"},
                    NamingCase{"sub/libq", "@/sub/libq.dylib", "sub//libq.dylib", "@/D"},
                    NamingCase{"foo", "@/D/libfoo.dylib", "@/D/libfoo.dylib", "@\\D"}));

TEST(myLibraryLoaderTest, NewLoaderIsEmptyAndResolvesNothing) {
    mylib::myLibraryLoader loader;
    EXPECT_EQ(loader.handle, nullptr);
    EXPECT_FALSE(loader.loaded);
    EXPECT_TRUE(loader.directory.empty());
    EXPECT_TRUE(loader.libraryName.empty());
    EXPECT_TRUE(loader.lastError.empty());
    // Without a library, resolving gives null, both through the loader and through os_dlsym with a
    // null handle.
    EXPECT_EQ(loader.resolve("loader_fixture_id"), nullptr);
    EXPECT_EQ(os_dlsym(nullptr, "loader_fixture_id"), nullptr);
    os_dlclose(nullptr);  // harmless
}

TEST(myLibraryLoaderTest, LoadsFromItsDirectory) {
    TempDir root;
    placeFixture(1, root.file("x/libfoo.dylib"));
    mylib::myLibraryLoader loader;
    loader.directory = root.file("x");
    ASSERT_TRUE(loader.load("foo"));
    EXPECT_TRUE(loader.loaded);
    EXPECT_NE(loader.handle, nullptr);
    // The name is recorded as it was passed to load, without the prefix and ending that were added
    // to find the file.
    EXPECT_EQ(loader.libraryName, "foo");
    EXPECT_EQ(loader.directory, root.file("x"));
    EXPECT_EQ(openedPath(loader.handle), root.file("x/libfoo.dylib"));
    EXPECT_EQ(fixtureId(loader.resolve("loader_fixture_id")), 1);
    EXPECT_EQ(loader.resolve("no_such_symbol"), nullptr);
}

// A file that does not exist is an ordinary false result: lastError stays empty, unlike for a file
// that exists but cannot be loaded. libraryName also stays empty, since a failed load does not
// record its name.
TEST(myLibraryLoaderTest, MissingFileFailsQuietly) {
    TempDir root;
    mylib::myLibraryLoader loader;
    loader.directory = root.file("x");
    EXPECT_FALSE(loader.load("foo"));
    EXPECT_FALSE(loader.loaded);
    EXPECT_EQ(loader.handle, nullptr);
    EXPECT_TRUE(loader.lastError.empty());
    EXPECT_TRUE(loader.libraryName.empty());
    EXPECT_EQ(loader.directory, root.file("x"));
}

TEST(myLibraryLoaderTest, EmptyDirectoryMeansExecutableDirectory) {
    const std::string workingDir = mylib::getWorkingDir(false);
    const std::string path = workingDir + "/libqir_loader_wd_fixture.dylib";
    // The fixture goes outside any temporary directory, so it needs its own removal. The guard is
    // declared before the copy to cover a failure halfway, and before the loader so that the
    // library is closed before its file is deleted.
    const FileGuard cleanup(path);
    placeFixture(2, path);
    mylib::myLibraryLoader loader;
    ASSERT_TRUE(loader.load("qir_loader_wd_fixture"));
    // An empty directory is filled in by load, so the field afterwards holds the place really
    // used.
    EXPECT_EQ(loader.directory, workingDir);
    EXPECT_EQ(fixtureId(loader.resolve("loader_fixture_id")), 2);
}

TEST(myLibraryLoaderTest, BackslashNameLikeForwardSlash) {
    TempDir root;
    placeFixture(1, root.file("p/libfoo.dylib"));
    const std::string backslashed = replaceAll(root.file("p"), "/", "\\") + "\\foo";
    mylib::myLibraryLoader loader;
    // This directory is never created; the load succeeds only because the path inside the name
    // takes precedence.
    loader.directory = root.file("elsewhere");
    ASSERT_TRUE(loader.load(backslashed));
    EXPECT_EQ(openedPath(loader.handle), root.path().string() + "/p//libfoo.dylib");
    // The recorded name keeps its backslashes; the conversion affects only the path that is
    // opened.
    EXPECT_EQ(loader.libraryName, backslashed);
}

// While a library is held, load returns true without looking at the name, even for one that does
// not exist. True therefore means that some library is loaded, not the one asked for; switching
// needs unload first.
TEST(myLibraryLoaderTest, SecondLoadKeepsFirstLibrary) {
    TempDir root;
    placeFixture(1, root.file("libfoo.dylib"));
    placeFixture(2, root.file("libbar.dylib"));
    mylib::myLibraryLoader loader;
    loader.directory = root.path();
    ASSERT_TRUE(loader.load("foo"));
    void* first = loader.handle;
    EXPECT_TRUE(loader.load("bar"));
    EXPECT_TRUE(loader.load("does_not_exist"));
    EXPECT_EQ(loader.handle, first);
    EXPECT_EQ(loader.libraryName, "foo");
    EXPECT_EQ(fixtureId(loader.resolve("loader_fixture_id")), 1);
    EXPECT_FALSE(isLoaded(root.file("libbar.dylib")));
}

TEST(myLibraryLoaderTest, UnloadTwiceIsHarmlessAndLoaderCanLoadAgain) {
    TempDir root;
    placeFixture(1, root.file("libfoo.dylib"));
    placeFixture(2, root.file("libbar.dylib"));
    mylib::myLibraryLoader loader;
    loader.directory = root.path();
    ASSERT_TRUE(loader.load("foo"));
    // Confirms that the probe sees the library while it is held, which gives the negative check
    // after unload its meaning.
    ASSERT_TRUE(isLoaded(root.file("libfoo.dylib")));
    loader.unload();
    EXPECT_EQ(loader.handle, nullptr);
    EXPECT_FALSE(loader.loaded);
    EXPECT_FALSE(isLoaded(root.file("libfoo.dylib")));
    loader.unload();
    EXPECT_EQ(loader.handle, nullptr);
    EXPECT_FALSE(loader.loaded);
    EXPECT_EQ(loader.resolve("loader_fixture_id"), nullptr);
    // Directory and name of the last successful load stay.
    EXPECT_EQ(loader.libraryName, "foo");
    EXPECT_EQ(loader.directory, root.path());

    // The directory survived both unloads, so it need not be set again for the second library.
    ASSERT_TRUE(loader.load("bar"));
    EXPECT_EQ(fixtureId(loader.resolve("loader_fixture_id")), 2);
    EXPECT_EQ(loader.libraryName, "bar");
}

TEST(myLibraryLoaderTest, DestructorClosesTheLibrary) {
    TempDir root;
    placeFixture(1, root.file("libfoo.dylib"));
    {
        // The inner block ends the loader's life before the check below it; no unload is called,
        // so the destructor alone has to close the library.
        mylib::myLibraryLoader loader;
        loader.directory = root.path();
        ASSERT_TRUE(loader.load("foo"));
        ASSERT_TRUE(isLoaded(root.file("libfoo.dylib")));
    }
    EXPECT_FALSE(isLoaded(root.file("libfoo.dylib")));
}

TEST(myLibraryLoaderTest, MoveHandsTheLibraryOver) {
    TempDir root;
    placeFixture(1, root.file("libfoo.dylib"));
    placeFixture(2, root.file("libbar.dylib"));
    mylib::myLibraryLoader target;
    target.directory = root.path();
    ASSERT_TRUE(target.load("bar"));
    {
        mylib::myLibraryLoader source;
        source.directory = root.path();
        ASSERT_TRUE(source.load("foo"));
        mylib::myLibraryLoader moved(std::move(source));
        // The moved-from loader is read on purpose: it must have given up its handle, or its
        // destructor would close the library a second time.
        EXPECT_EQ(source.handle, nullptr);
        EXPECT_FALSE(source.loaded);
        // Assignment has to close the library target already holds before taking over the new one.
        // Both source and moved are destroyed at the end of this block; if either still held the
        // handle, libfoo would be closed and the checks below would fail.
        target = std::move(moved);
    }
    // The library target held before is closed; the moved one is still open.
    EXPECT_FALSE(isLoaded(root.file("libbar.dylib")));
    EXPECT_TRUE(isLoaded(root.file("libfoo.dylib")));
    EXPECT_TRUE(target.loaded);
    EXPECT_EQ(target.libraryName, "foo");
    EXPECT_EQ(fixtureId(target.resolve("loader_fixture_id")), 1);
}

TEST(myLibraryLoaderTest, SearchDirectoriesAreNotRecorded) {
    TempDir root;
    placeFixture(1, root.file("has/libfoo.dylib"));
    EXPECT_TRUE(os_dladdpath(root.file("has")));
    mylib::myLibraryLoader loader;
    // Adding a directory reports success but does not widen the loader's search: libfoo is present
    // in "has", and load still fails because it looks in directory alone.
    EXPECT_TRUE(loader.addSearchDir(root.file("has")));
    loader.directory = root.file("empty");
    EXPECT_FALSE(loader.load("foo"));
    EXPECT_FALSE(loader.loaded);
    EXPECT_EQ(loader.directory, root.file("empty"));
}

TEST(myLibraryLoaderPorxyTest, LoadGoesToItsLoader) {
    TempDir root;
    placeFixture(2, root.file("libbar.dylib"));
    mylib::myLibraryLoaderPorxy proxy;
    EXPECT_FALSE(proxy.loader.loaded);
    proxy.loader.directory = root.path();
    // A failed Load leaves the proxy usable, so the next one can succeed with the same loader.
    EXPECT_FALSE(proxy.Load("foo"));
    EXPECT_TRUE(proxy.Load("bar"));
    EXPECT_TRUE(proxy.loader.loaded);
    EXPECT_EQ(fixtureId(proxy.loader.resolve("loader_fixture_id")), 2);
}

// Runs the global logger into a directory of its own for the object's lifetime.
class LoggerIntoDir {
public:
    explicit LoggerIntoDir(const std::string& dir) {
        // g_Log is shared by the whole process, so directory, file name and level are set before
        // Start. The destructor only stops the logger; these settings stay in place afterwards.
        g_Log.SetLogDir(dir);
        g_Log.getLogFile().setLogName("loader");
        g_Log.SetLevel(LLAll);
        g_Log.Start();
    }
    ~LoggerIntoDir() { g_Log.Stop(); }
};

// Every line of every log file below dir.
std::vector<std::string> logLines(const std::string& dir) {
    // Lines keep their order within a file, while the order of the files is whatever the directory
    // iterator gives.
    std::vector<std::string> lines;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        if (!entry.is_regular_file()) {
            continue;
        }
        std::ifstream in(entry.path());
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
    }
    return lines;
}

TEST(myLibraryLoaderTest, UnloadableFileIsLoggedAsCritical) {
    TempDir root;
    TempDir logRoot;
    // Two kinds of refusal: a regular file whose content is no library, and a directory that
    // carries a library's name.
    writeFile(root.file("libbroken.dylib"), "this is no library\n");
    fs::create_directories(root.file("libdir.dylib"));

    mylib::myLibraryLoader broken;
    mylib::myLibraryLoader missing;
    mylib::myLibraryLoader directory;
    {
        const LoggerIntoDir logger(logRoot.path());
        broken.directory = root.path();
        missing.directory = root.path();
        directory.directory = root.path();
        // The absent library must add no failure line; the count of two further down depends on
        // it.
        EXPECT_FALSE(missing.load("absent"));
        EXPECT_FALSE(broken.load("broken"));
        EXPECT_FALSE(directory.load("dir"));
    }  // stopping the logger writes out every queued line

    EXPECT_FALSE(broken.loaded);
    EXPECT_EQ(broken.handle, nullptr);
    EXPECT_TRUE(missing.lastError.empty());

    std::vector<std::string> failures;
    for (const std::string& line : logLines(logRoot.path())) {
        if (line.find("load library failed!") != std::string::npos) {
            failures.push_back(line);
        }
    }
    // Has to be an ASSERT, since the loop below indexes both entries.
    ASSERT_EQ(failures.size(), 2u);
    // Listed in the order of the load calls, as the log lines are matched to the loaders by
    // position.
    const std::pair<const mylib::myLibraryLoader*, std::string> expected[] = {
        {&broken, root.file("libbroken.dylib")}, {&directory, root.file("libdir.dylib")}};
    for (size_t i = 0; i < 2; ++i) {
        const std::string& line = failures[i];
        const mylib::myLibraryLoader& loader = *expected[i].first;
        EXPECT_NE(line.find("LLCritical\t:"), std::string::npos) << line;
        // "load library failed! (<path>): <message> (<number>)"
        const std::string head = "LLCritical\t:load library failed! (" + expected[i].second + "): ";
        const std::string::size_type at = line.find(head);
        ASSERT_NE(at, std::string::npos) << line;
        const std::string rest = line.substr(at + head.size());
        // Searches from the end because the message may itself contain " (", while the number is
        // always in the last pair of brackets.
        const std::string::size_type open = rest.rfind(" (");
        ASSERT_NE(open, std::string::npos) << line;
        ASSERT_EQ(rest.back(), ')') << line;
        const std::string message = rest.substr(0, open);
        // Skips the two characters of " (" and leaves out the closing bracket: for "text (12)" the
        // size is 9 and open is 4, so two characters are taken from position 6, "12".
        const std::string number = rest.substr(open + 2, rest.size() - open - 3);
        ASSERT_FALSE(number.empty()) << line;
        // lastError holds the message alone, without the path and number that the log line adds.
        EXPECT_EQ(loader.lastError, message) << line;
    }
    // A file the dynamic loader refuses: its own text, which names the file.
    EXPECT_NE(broken.lastError.find(root.file("libbroken.dylib")), std::string::npos)
        << broken.lastError;
    // The text for error number 0 would mean that the message came from an error code that was
    // never set.
    EXPECT_NE(broken.lastError, mylib::getErrorMessage(0));
    // Anything but a regular file is refused before the dynamic loader sees it.
    EXPECT_EQ(directory.lastError, "not a regular file");
}

}  // namespace
