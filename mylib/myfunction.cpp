// Free helpers of the utility library: executable and working directory, files
// and directories, threads, conversions, paths, processes, error texts, time
// texts, deadlines and identifiers.
#include "mylib/myfunction.h"
#include "mylib/port.h"

#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_generators.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <limits>
#include <memory>
#include <random>
#include <system_error>

namespace fs = std::filesystem;

namespace mylib {

// The path helpers below read these three variables at every call, so assigning to one changes how
// paths are split. Some places, such as mkdir and EnumFile, use a literal "/" instead and would
// not follow such a change.
char g_flagDot = '.';
char g_flagSlash = '/';
char g_flagDSlash = '\\';

namespace {

bool isSeparator(char c) {
    return c == g_flagSlash || c == g_flagDSlash;
}

bool isLoneSeparator(const std::string& path) {
    return path.size() == 1 && isSeparator(path[0]);
}

// Every "\\\\" becomes "/", then every remaining "\\" becomes "/".
std::string normaliseBackslashes(const std::string& path) {
    std::string pairs;
    pairs.reserve(path.size());
    for (std::string::size_type i = 0; i < path.size(); ++i) {
        // The extra step over the second backslash keeps it from starting another pair. Three
        // backslashes in a row therefore give "//": the first two make one slash here, and the
        // third is turned by the loop below.
        if (path[i] == g_flagDSlash && i + 1 < path.size() && path[i + 1] == g_flagDSlash) {
            pairs += g_flagSlash;
            ++i;
        } else {
            pairs += path[i];
        }
    }
    for (char& c : pairs) {
        if (c == g_flagDSlash) {
            c = g_flagSlash;
        }
    }
    return pairs;
}

// Replaces one character by one, so the length stays the same and a doubled backslash becomes
// "//", where normaliseBackslashes would give "/".
std::string backslashesToSlashes(std::string path) {
    for (char& c : path) {
        if (c == g_flagDSlash) {
            c = g_flagSlash;
        }
    }
    return path;
}

// localtime_r fills the caller's own structure, so threads do not share a result as they would
// with localtime. The structure is zeroed first; if the conversion fails, the formatters print
// year 1900, month 1, day 0 and not stray stack contents.
struct tm localTime(time_t t) {
    struct tm result;
    std::memset(&result, 0, sizeof(result));
    localtime_r(&t, &result);
    return result;
}

const char kUpperHex[] = "0123456789ABCDEF";

}  // namespace

// ---- Executable, working directory, files ---------------------------------

std::string getExeFullPath() {
    return port::executablePath();
}

// Takes the directory from the executable's path, not from the process's current directory, so a
// later chdir does not matter to this step. For an executable /opt/app/run the result is
// "/opt/app/" with the separator and "/opt/app" without it.
std::string getWorkingDir(bool withSeparator) {
    return normaliseBackslashes(extractionPath(getExeFullPath(), withSeparator));
}

std::string getWorkingFileName(bool stripExtension) {
    return extractionFileName(getExeFullPath(), stripExtension);
}

// True for whatever the path leads to, directories included. access follows symbolic links, so a
// link whose target is gone counts as absent.
bool IsFileExist(std::string path) {
    if (path.empty()) {
        return false;
    }
    return access(path.c_str(), F_OK) == 0;
}

bool IsDirExist(std::string path) {
    if (path.empty()) {
        return false;
    }
    return IsDir(path);
}

// stat follows symbolic links, so a link to a directory counts as one. A path that cannot be
// examined gives false, the same answer as for a plain file.
bool IsDir(std::string path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void mkdir(std::string path, bool recursive) {
    if (path.empty()) {
        return;
    }
    // The single-level step creates just the last component, and the umask may take bits from
    // 0775. A failure is not reported; a caller who depends on the directory has to test it with
    // IsDir afterwards.
    if (!recursive) {
        if (IsDir(path)) {
            return;
        }
        ::mkdir(path.c_str(), 0775);
        return;
    }
    std::string prefix;
    // Grows the path one piece at a time, so each parent exists before its child is tried: "a/b/c"
    // makes "a", then "a/b", then "a/b/c". When a piece leaves the prefix empty, the inner call
    // returns at once, and the slash added after it makes the next prefix absolute.
    for (const std::string& piece : split(path, "/", true)) {
        prefix += piece;
        mkdir(prefix, false);
        prefix += "/";
    }
}

// ---- Threads ----------------------------------------------------------------

long getCurrentThreadID() {
    return port::threadId();
}

std::string getCurrentThreadIDString() {
    return std::to_string(static_cast<unsigned long long>(getCurrentThreadID()));
}

// write may accept fewer bytes than asked, so the loop moves on by what was taken and offers the
// rest. An interrupted call is repeated; after another error, or when nothing is accepted, the
// remaining bytes are given up without a report. It works straight from the caller's buffer and
// allocates nothing.
void writeAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
}

// Returns string literals, which need no freeing and stay valid for the whole run. Signals not
// listed give a null pointer, which the caller must test before using it as text.
const char* signalName(int signo) {
    switch (signo) {
        case SIGSEGV:
            return "SIGSEGV";
        case SIGBUS:
            return "SIGBUS";
        case SIGFPE:
            return "SIGFPE";
        case SIGILL:
            return "SIGILL";
        case SIGABRT:
            return "SIGABRT";
        case SIGKILL:
            return "SIGKILL";
        default:
            return nullptr;
    }
}

// The duration is held as a 32-bit count of microseconds, which has room for 0 to 4294967 ms. For
// example, 1500 ms becomes 1500000 microseconds, split into 1 second and 500000000 nanoseconds.
void threadSleep(long ms) {
    const uint32_t micros = static_cast<uint32_t>(static_cast<unsigned long>(ms) * 1000u);
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(micros / 1000000u);
    ts.tv_nsec = static_cast<long>(micros % 1000000u) * 1000L;
    // When a signal interrupts the sleep, nanosleep stores the time still left in ts, so the
    // repeated call sleeps just the remainder and not the full duration again.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// ---- Redirection of std::cout -----------------------------------------------

std::streambuf* coutRerout(std::ofstream& file) {
    // std::cout keeps a bare pointer to the file's buffer. The file must therefore outlive the
    // redirection, and the returned buffer has to go back through coutRecover before the file is
    // destroyed.
    std::streambuf* previous = std::cout.rdbuf(file.rdbuf());
    std::cout.clear();
    return previous;
}

void coutRecover(std::streambuf* buf) {
    std::cout.rdbuf(buf);
    std::cout.clear();
}

// ---- Text, hex, octal and URL conversions -----------------------------------

std::string longintstring(long long value) {
    return std::to_string(value);
}

std::string HexString2DecBuf(std::string hex) {
    static const std::string s_sep;
    static const std::string s_sep1 = ",";
    static const std::string s_sep2 = ";";
    static const std::string s_sep3 = "|";
    static const std::string s_sep4 = " ";
    static const std::string s_sep5 = "0x";
    static const std::string s_sep6 = "\r";
    static const std::string s_sep7 = "\n";

    // The separators are replaced by s_sep before digits are paired, because pairing goes purely
    // by position: a character left in between would shift every later pair.
    for (const std::string* sep : {&s_sep1, &s_sep2, &s_sep3, &s_sep4, &s_sep5, &s_sep6, &s_sep7}) {
        std::string::size_type pos = 0;
        while ((pos = hex.find(*sep, pos)) != std::string::npos) {
            hex.replace(pos, sep->size(), s_sep);
            pos += s_sep.size();
        }
    }
    for (char& c : hex) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    // The digits are lower case by now, so two ranges are enough: ':' follows '9' in ASCII, and
    // what lies from there on is taken as 'a' to 'f'. Nothing is checked, so the text must hold
    // hexadecimal digits only.
    auto nibble = [](char c) {
        const int code = static_cast<unsigned char>(c);
        return code < ':' ? code - '0' : code - 'a' + 10;
    };
    std::string bytes;
    bytes.reserve(hex.size() / 2);
    // Takes two digits per byte, high half first: "1a2b" gives 0x1A and 0x2B. The bound i + 1
    // drops an unpaired last digit, so "abc" gives the single byte 0xAB.
    for (std::string::size_type i = 0; i + 1 < hex.size(); i += 2) {
        bytes +=
            static_cast<char>(static_cast<unsigned char>(nibble(hex[i]) * 16 + nibble(hex[i + 1])));
    }
    return bytes;
}

// With spaced set, a blank goes before each byte and the very first one is erased at the end:
// bytes 0x0A and 0xFF give "0A FF", or "0AFF" without blanks. Empty data gives empty text.
std::string DecBuf2HexString(std::string data, bool spaced) {
    std::string text;
    text.reserve(data.size() * 3);
    for (char c : data) {
        if (spaced) {
            text += ' ';
        }
        // Without this cast a byte from 0x80 up could be negative where char is signed, and the
        // shift would then index before the digit table.
        const unsigned char b = static_cast<unsigned char>(c);
        text += kUpperHex[b >> 4];
        text += kUpperHex[b & 0x0F];
    }
    if (spaced && !text.empty()) {
        text.erase(0, 1);
    }
    return text;
}

std::string DecBuf2HexString(unsigned char byte) {
    return DecBuf2HexString(std::string(1, static_cast<char>(byte)), true);
}

// Builds the number in base 8, so "17" gives 1 * 8 + 7 = 15. A character that is not a decimal
// digit makes the whole result 0, which a caller cannot tell from the text "0" or from empty text.
// The sum is unsigned, so a long input wraps around without undefined behaviour.
int32_t StringToOCT(std::string digits) {
    uint32_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') {
            return 0;
        }
        value = value * 8u + static_cast<uint32_t>(c - '0');
    }
    return static_cast<int32_t>(value);
}

// Undoes backslash escapes: a doubled backslash becomes one, and a backslash with three digits
// becomes the byte they name in octal. "\344" gives 3 * 64 + 4 * 8 + 4 = 228, the byte 0xE4. The
// pair is tested first, so an escaped backslash is never read as the start of an octal escape.
std::string StringPraseBase8(std::string text) {
    std::string out;
    out.reserve(text.size());
    const std::string::size_type n = text.size();
    std::string::size_type i = 0;
    while (i < n) {
        if (text[i] != '\\') {
            out += text[i];
            ++i;
        } else if (i + 1 < n && text[i + 1] == '\\') {
            out += '\\';
            i += 2;
        } else if (n - i - 1 >= 3) {
            // The three characters are used as digits without a check, so the text must have octal
            // digits after a single backslash.
            const int d1 = text[i + 1] - '0';
            const int d2 = text[i + 2] - '0';
            const int d3 = text[i + 3] - '0';
            out += static_cast<char>(static_cast<unsigned char>(d1 * 64 + d2 * 8 + d3));
            i += 4;
        } else {
            // Fewer than three characters follow this backslash, so it cannot start an octal
            // escape and is kept as it stands.
            out += text[i];
            ++i;
        }
    }
    return out;
}

namespace {

// Compares against fixed ASCII ranges, so the result does not vary with the locale as isalnum's
// may, and bytes of multi-byte characters are never letters here. The URL encoders rely on this to
// escape such bytes.
bool isAsciiAlnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// '%' and the byte's two upper-case hexadecimal digits.
void appendPercentEscape(std::string& out, char c) {
    const unsigned char b = static_cast<unsigned char>(c);
    out += '%';
    out += kUpperHex[b >> 4];
    out += kUpperHex[b & 0x0F];
}

}  // namespace

// Escapes a blank as "%20", not as '+'. The keep character is one more that passes unescaped: "a
// b/c" with '/' as keep gives "a%20b/c". The text ends at its first NUL byte, whereas URLEncode
// escapes a NUL and goes on.
std::string urlEncodePlus(std::string text, char keep) {
    std::string out;
    for (char c : text) {
        if (c == '\0') {
            break;
        }
        if (c == keep || c == '~' || c == '_' || c == '-' || c == '.' || isAsciiAlnum(c)) {
            out += c;
        } else {
            appendPercentEscape(out, c);
        }
    }
    return out;
}

std::string urlDecodePlus(std::string text) {
    // find returns npos, the largest value, when there is no NUL byte, so the smaller of the two
    // is the full length. Like urlEncodePlus, the decoder stops at the first NUL. A '+' is copied
    // as it is, so text written by URLEncode needs URLDecode.
    const std::string::size_type end = std::min(text.find('\0'), text.size());
    std::string out;
    unsigned char last = 0;  // value of the last escape that decoded
    std::string::size_type i = 0;
    while (i < end) {
        if (text[i] == '%' && end - i > 2) {
            // A hexadecimal field two characters wide, read by the C library from a
            // local copy so that nothing past the escape is ever looked at.
            const char field[3] = {text[i + 1], text[i + 2], '\0'};
            unsigned int value = 0;
            if (std::sscanf(field, "%2x", &value) == 1) {
                last = static_cast<unsigned char>(value & 0xFFu);
            }
            out += static_cast<char>(last);
            i += 3;
        } else {
            // Also a '%' too close to the end: kept as it is.
            out += text[i];
            ++i;
        }
    }
    return out;
}

// A blank becomes '+', while a real '+' is escaped, which lets URLDecode tell them apart: "a b+c"
// gives "a+b%2Bc". The reserved size is the worst case, three characters for each byte.
std::string URLEncode(std::string text) {
    std::string out;
    out.reserve(text.size() * 3);
    for (char c : text) {
        if (isAsciiAlnum(c) || c == '*' || c == '-' || c == '.' || c == '_' || c == '~') {
            out += c;
        } else if (c == ' ') {
            out += '+';
        } else {
            appendPercentEscape(out, c);
        }
    }
    return out;
}

std::string URLDecode(std::string text) {
    std::string out;
    out.reserve(text.size());
    const std::string::size_type n = text.size();
    std::string::size_type i = 0;
    while (i < n) {
        const char c = text[i];
        if (c == '+') {
            out += ' ';
            ++i;
        } else if (c == '%') {
            // Both digits must lie inside the text before they are read. For "%2B" at the end, n -
            // i is 3 and the escape is decoded as 2 * 16 + 11 = 43, a '+'.
            if (n - i > 2) {
                const int high = hex2num(text[i + 1]);
                const int low = hex2num(text[i + 2]);
                // hex2num answers 48 for a character it does not know, a value no digit or letter
                // can give. If either half is unknown, the whole three-character escape is left
                // out of the result.
                if (high != 48 && low != 48) {
                    out += static_cast<char>(static_cast<unsigned char>((high * 16) | low));
                }
                i += 3;
            } else {
                // A '%' with fewer than two characters after it is dropped and the rest is copied,
                // so "100%" becomes "100"; urlDecodePlus keeps the sign in that case.
                ++i;
            }
        } else {
            out += c;
            ++i;
        }
    }
    return out;
}

// ---- Paths ------------------------------------------------------------------

std::string extractionPath(std::string path, bool withSeparator) {
    if (isLoneSeparator(path)) {
        return std::string();
    }
    if (path.size() <= 1) {
        return path;
    }
    // Searches from the end for the last separator: "/opt/app" gives "/opt/" or "/opt". A trailing
    // separator counts too, so "/opt/app/" gives "/opt/app" when it is not wanted. The index is
    // unsigned, and stopping at 1 keeps it from wrapping. A name without a separator, such as
    // "app", comes back unchanged.
    for (std::string::size_type i = path.size() - 1; i >= 1; --i) {
        if (isSeparator(path[i])) {
            return path.substr(0, withSeparator ? i + 1 : i);
        }
    }
    return path;
}

std::string extractionFileName(std::string path, bool stripExtension) {
    if (isLoneSeparator(path)) {
        return std::string();
    }
    std::string name = path;
    // The size test is needed because size() - 1 on an empty path would wrap to a huge index. A
    // path that ends in a separator gives an empty name.
    if (path.size() >= 2) {
        for (std::string::size_type i = path.size() - 1; i >= 1; --i) {
            if (isSeparator(path[i])) {
                name = path.substr(i + 1);
                break;
            }
        }
    }
    if (stripExtension && !name.empty()) {
        // Only the last dot counts: "a.tar.gz" becomes "a.tar". A name whose only dot comes first,
        // such as ".profile", becomes empty.
        const std::string::size_type dot = name.rfind(g_flagDot);
        if (dot != std::string::npos) {
            name.resize(dot);
        }
    }
    return name;
}

// The result includes the dot, so "/opt/a.tar.gz" gives ".gz". The dot is looked for in the file
// name alone; one in a directory name, as in "/opt/v1.2/run", is not taken for an extension.
std::string extractionFileExt(std::string path) {
    const std::string name = extractionFileName(path, false);
    if (path == ".") {
        return std::string();
    }
    const std::string::size_type dot = name.rfind(g_flagDot);
    if (dot == std::string::npos) {
        return std::string();
    }
    return name.substr(dot);
}

// The test is a leading dot and nothing else: "./a" and "../a" pass, "logs/a" does not.
// convert2AbsolutePath decides by the same character.
bool isRelativePath(std::string path) {
    return !path.empty() && path[0] == g_flagDot;
}

// A path with a leading dot is put behind the executable's directory, whose trailing separator is
// asked for so that the two join. Dot components stay in the text: "./conf" next to /opt/app/run
// gives "/opt/app/./conf". Other paths are returned with their backslashes normalised and nothing
// else changed.
std::string convert2AbsolutePath(std::string path) {
    std::string converted = normaliseBackslashes(path);
    if (!converted.empty() && converted[0] == g_flagDot) {
        return getWorkingDir(true) + converted;
    }
    return converted;
}

// ---- Directory walk, removing and copying -----------------------------------

void EnumFile(std::string dir, EnumFileCallback callback, void* context) {
    if (callback == nullptr) {
        return;
    }
    // The smart pointer closes the directory on every way out, including an early stop by the
    // callback. During recursion one directory stays open per level.
    std::unique_ptr<DIR, int (*)(DIR*)> handle(opendir(dir.c_str()), &closedir);
    if (!handle) {
        return;
    }
    while (struct dirent* entry = readdir(handle.get())) {
        // Leaves out "." and "..", without which the recursion would never end, and with them
        // every hidden file and directory.
        if (entry->d_name[0] == g_flagDot) {
            continue;
        }
        const std::string fullPath = dir + "/" + entry->d_name;
        struct stat st;
        // lstat looks at the link itself, so a symbolic link to a directory goes to the callback
        // like a file and is not entered. Links that form a loop therefore cannot trap the walk.
        if (lstat(fullPath.c_str(), &st) != 0) {
            continue;  // vanished since the listing
        }
        if (S_ISDIR(st.st_mode)) {
            // Directories are entered but never reported to the callback. A true result from the
            // callback ends the listing of the directory that holds that file; the directory above
            // carries on with its next entry.
            EnumFile(fullPath, callback, context);
        } else if (callback(context, fullPath)) {
            return;
        }
    }
}

// Returns 0 on success and -1 with errno set on failure. remove also deletes an empty directory.
int rmFile(std::string path) {
    return ::remove(path.c_str());
}

namespace {

bool removeEntry(void* /*context*/, std::string fullPath) {
    ::remove(fullPath.c_str());
    // False keeps EnumFile going, so one file that cannot be removed does not stop the others from
    // being tried.
    return false;
}

}  // namespace

void rmDir(std::string path) {
    path = backslashesToSlashes(path);
    if (path.empty()) {
        return;
    }
    // A symbolic link is removed as a link; the files of the directory it points
    // to are never touched.
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        EnumFile(path, &removeEntry, nullptr);
    }
    std::error_code ec;
    // Takes what the walk leaves behind: the directories, the hidden entries EnumFile skips, or a
    // path that is a file or a link. Errors end in ec and are not passed on, so a caller who must
    // know has to look whether the path is gone.
    fs::remove_all(fs::path(path), ec);
}

namespace {

// Whether candidate lies at or below base (both made absolute and normalised).
bool isWithin(const fs::path& candidate, const fs::path& base) {
    std::error_code ec;
    // weakly_canonical resolves links in the part of the path that exists and accepts a missing
    // tail, which the destination of a copy often has. If it fails the answer is false, and xcopy
    // then goes on with the copy.
    const fs::path c = fs::weakly_canonical(candidate, ec);
    if (ec) {
        return false;
    }
    const fs::path b = fs::weakly_canonical(base, ec);
    if (ec) {
        return false;
    }
    auto ci = c.begin();
    for (auto bi = b.begin(); bi != b.end(); ++bi, ++ci) {
        if (bi->empty()) {
            continue;  // trailing separator
        }
        // Compares whole components, not characters, so "/a/bc" is not inside "/a/b". Equal paths
        // count as within.
        if (ci == c.end() || *ci != *bi) {
            return false;
        }
    }
    return true;
}

// Copies one entry as "cp -Rf" does: directories with all their contents,
// symbolic links as links, files replacing what stands at the destination.
// A failure is skipped and the copy goes on with the next entry.
void copyEntry(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    // Reads the type without following links; otherwise a link would be copied as the file or
    // directory it points to.
    const fs::file_status st = fs::symlink_status(from, ec);
    if (ec) {
        return;
    }
    if (fs::is_symlink(st)) {
        const fs::file_status target = fs::symlink_status(to, ec);
        // copy_symlink fails when the destination name is taken, so a file or link there is
        // removed first. A directory is left alone, and the link is then not created.
        if (!ec && fs::exists(target) && !fs::is_directory(target)) {
            fs::remove(to, ec);
        }
        fs::copy_symlink(from, to, ec);
    } else if (fs::is_directory(st)) {
        if (!fs::is_directory(to, ec)) {
            if (fs::exists(fs::symlink_status(to, ec))) {
                return;  // a non-directory stands in the way
            }
            // Passing the source as the second path gives the new directory the source's
            // attributes, such as its permissions.
            fs::create_directory(to, from, ec);
            if (ec) {
                return;
            }
        }
        // Each recursive call has an error code of its own, so a failed entry does not end this
        // loop; only an error in reading the directory itself does.
        for (fs::directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) {
            copyEntry(it->path(), to / it->path().filename());
        }
    } else if (fs::is_regular_file(st)) {
        if (!fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec) && ec) {
            // As with -f: an existing file that cannot be opened is removed first.
            if (fs::is_regular_file(fs::symlink_status(to, ec)) ||
                fs::is_symlink(fs::symlink_status(to, ec))) {
                // Removing a file needs write permission on its directory, not on the file, so a
                // read-only destination can still be replaced by the second attempt.
                fs::remove(to, ec);
                fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
            }
        }
    }
}

}  // namespace

// An existing destination directory receives the source inside it: copying "/a/src" to "/b" gives
// "/b/src" if "/b" exists, and otherwise "/b" itself becomes the copy. Missing parents of the
// destination are not created, and no failure is reported.
void xcopy(std::string source, std::string destination) {
    source = backslashesToSlashes(source);
    destination = backslashesToSlashes(destination);
    if (source.empty() || destination.empty()) {
        return;
    }
    std::error_code ec;
    const fs::path from(source);
    fs::path to(destination);
    if (fs::is_directory(to, ec)) {
        // Into the existing directory under the source's own name.
        std::string trimmed = source;
        // The file name of "src/" would be empty, so trailing slashes go first. At least one
        // character is kept; the root then has no name and is refused just below.
        while (trimmed.size() > 1 && trimmed.back() == '/') {
            trimmed.pop_back();
        }
        const fs::path name = fs::path(trimmed).filename();
        if (name.empty() || name == "." || name == "..") {
            return;
        }
        to /= name;
    }
    // Without this check the copy would keep finding its own output while it lists the source. A
    // source that is a link to a directory is exempt, because it is copied as a link.
    if (fs::is_directory(fs::symlink_status(from, ec)) && isWithin(to, from)) {
        return;  // a directory cannot be copied into itself
    }
    copyEntry(from, to);
}

void saveBinaryFile(std::string path, std::string data) {
    // An existing file is emptied on opening, so a write that fails later leaves it short. The
    // caller is not told of either failure.
    std::ofstream file(path, std::ios::binary | std::ios::out | std::ios::trunc);
    if (!file) {
        return;
    }
    file.write(data.data(), static_cast<std::streamsize>(data.size()));
    file.flush();
}

// ---- Processes ----------------------------------------------------------------

std::string execSysCmd(std::string commandLine) {
    return port::shellOutput(commandLine);
}

int execSysCmdDirect(std::string commandLine) {
    return port::runShell(commandLine);
}

// ---- Error texts -------------------------------------------------------------

namespace {

// strerror_r comes in a GNU flavour (returns the text) and a POSIX one (fills buf);
// only one of the two overloads is used on a given system.
[[maybe_unused]] inline const char* errorText(char* result, const char* /*buf*/) {
    return result;
}
[[maybe_unused]] inline const char* errorText(int result, const char* buf) {
    return result == 0 ? buf : "";
}

}  // namespace

std::string getErrorMessage(unsigned int code) {
    char buffer[256] = {0};
    // The type strerror_r returns selects the matching errorText overload at compile time. The
    // returned pointer has to be used, since the GNU flavour may leave the buffer untouched.
    return std::string(
        errorText(strerror_r(static_cast<int>(code), buffer, sizeof(buffer)), buffer));
}

std::string getLastErrorMessage() {
    // errno is copied before other work can change it. It belongs to the calling thread and holds
    // good only right after the call that failed.
    const int code = errno;
    return getErrorMessage(static_cast<unsigned int>(code));
}

long getLastErrorCode() {
    return static_cast<long>(errno);
}

// ---- Time texts, deadlines, identifiers --------------------------------------

namespace {

// The layout must take exactly six int values in the order year, month, day, hour, minute, second.
// tm counts years from 1900 and months from 0, hence the additions.
std::string dateTimeText(const char* layout, time_t t) {
    const struct tm tm = localTime(t);
    char buffer[64];
    std::snprintf(buffer, sizeof(buffer), layout, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buffer;
}

const char kLongLayout[] = "%04d-%02d-%02d %02d:%02d:%02d";

}  // namespace

// The steady clock does not follow changes of the system time. Its values serve to measure
// intervals and cannot be turned into a date, unlike the time_t values used below.
boost::chrono::steady_clock::time_point now() {
    return boost::chrono::steady_clock::now();
}

// The offset is in seconds and may be negative: -3600 gives the text for one hour ago.
std::string now_seconds_string(int offset) {
    return dateTimeText(kLongLayout, time(nullptr) + offset);
}

std::string time2string(time_t t) {
    return dateTimeText(kLongLayout, t);
}

std::string now_short_string(int offset) {
    const struct tm tm = localTime(time(nullptr) + offset);
    char buffer[32];
    std::snprintf(buffer, sizeof(buffer), "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday);
    return buffer;
}

std::string now_hour_string() {
    const struct tm tm = localTime(time(nullptr));
    char buffer[48];
    std::snprintf(buffer, sizeof(buffer), "%04d-%02d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour);
    return buffer;
}

std::string now_long_string() {
    return dateTimeText(kLongLayout, time(nullptr));
}

std::string now_long_string2() {
    return dateTimeText("%04d-%02d-%02d-%02d-%02d-%02d", time(nullptr));
}

// Each remainder feeds the next smaller unit: 93784 seconds are 1 day with 7384 left, then 2 hours
// with 184 left, 3 minutes and 4 seconds, giving "1天02时03分04秒".
std::string second2string(int seconds) {
    const int days = seconds / 86400;
    const int hours = seconds % 86400 / 3600;
    const int minutes = seconds % 86400 % 3600 / 60;
    const int rest = seconds % 60;
    char buffer[96];
    std::snprintf(buffer, sizeof(buffer), "%d天%02d时%02d分%02d秒", days, hours, minutes, rest);
    return buffer;
}

// Seconds left until the deadline, never negative: a deadline that is now or past, 0 included,
// gives 0.
int32_t get_seconds(time_t deadline) {
    const time_t current = time(nullptr);
    if (current < deadline) {
        return static_cast<int32_t>(deadline - current);
    }
    return 0;
}

// A zero time stays 0 and is not turned into a moment shortly after the epoch; zero seconds also
// give 0, not t.
time_t add_time(time_t t, int seconds) {
    if (t == 0 || seconds == 0) {
        return 0;
    }
    return t + seconds;
}

time_t get_timeout(time_t deadline, int seconds) {
    if (deadline == 0 || seconds == 0) {
        return 0;
    }
    const time_t current = time(nullptr);
    // Extends from the later of the deadline and the present. With 30 seconds added, a deadline 10
    // seconds ahead moves to 40 seconds from now, and one long past to 30 seconds from now.
    const time_t base = current < deadline ? deadline : current;
    return base + seconds;
}

time_t get_timeout(int seconds) {
    const time_t current = time(nullptr);
    if (seconds == 0 || current == 0) {
        return 0;
    }
    return current + seconds;
}

// The comparison is strict, so during the deadline's own second this is still false although
// get_seconds already gives 0. A deadline of 0 counts as past; a caller who gives the 0 from
// get_timeout another meaning must test for it first.
bool is_timeout(time_t deadline) {
    return time(nullptr) > deadline;
}

std::string GenId() {
    // The device and the engine are created anew for each call, so threads share no generator
    // state and need no lock.
    std::random_device device("/dev/urandom");
    std::mt19937_64 engine(device());
    std::uniform_int_distribution<unsigned long long> draw(
        0, std::numeric_limits<unsigned long long>::max());
    char buffer[32];
    std::snprintf(buffer, sizeof(buffer), "%16llX", draw(engine));
    return buffer;
}

std::string generateGUID() {
    boost::uuids::random_generator generator;
    return boost::uuids::to_string(generator());
}

std::string CurrentDateTimeString() {
    const struct tm tm = localTime(time(nullptr));
    char buffer[80];
    // strftime returns 0 when the text does not fit and leaves the buffer undefined, so the string
    // is built from the returned length. The form of %X depends on the C locale.
    const size_t n = strftime(buffer, sizeof(buffer), "%Y-%m-%d, %X", &tm);
    return std::string(buffer, n);
}

std::string CurrentTimeString() {
    // Seconds and milliseconds come from one clock reading; two readings could pair the old second
    // with the new fraction.
    const auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
    const long long nanos = static_cast<long long>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(sinceEpoch).count());
    const struct tm tm = localTime(static_cast<time_t>(nanos / 1000000000LL));
    char buffer[80];
    size_t n = strftime(buffer, sizeof(buffer), "%X", &tm);
    // The fraction needs five bytes, a point, three digits and the final NUL. A remainder of
    // 234567890 nanoseconds gives ".234", cut and not rounded.
    if (n > 0 && sizeof(buffer) - n > 5) {
        const unsigned millis = static_cast<unsigned>((nanos % 1000000000LL) / 1000000LL);
        n += static_cast<size_t>(std::snprintf(buffer + n, sizeof(buffer) - n, ".%03u", millis));
    }
    return std::string(buffer, n);
}

namespace {

// Names are cut to 255 characters.
std::string generatedName(int n, const char* buffer) {
    // snprintf returns the length the full text would have had, which can exceed the buffer. The
    // limit of 255 keeps the read inside the callers' 256-byte buffers.
    if (n < 0) {
        return std::string();
    }
    return std::string(buffer, std::min<size_t>(static_cast<size_t>(n), 255));
}

}  // namespace

// The layout supplies the dot, so the extension is passed without one; a null extension leaves a
// name that ends in the dot.
std::string GenerateTimeDateFilename(const char* extension, bool underscore) {
    const struct tm tm = localTime(time(nullptr));
    char buffer[256];
    const int n =
        std::snprintf(buffer, sizeof(buffer), "%d-%02d-%02d%c%02d-%02d-%02d.%s", tm.tm_year + 1900,
                      tm.tm_mon + 1, tm.tm_mday, underscore ? '_' : ' ', tm.tm_hour, tm.tm_min,
                      tm.tm_sec, extension != nullptr ? extension : "");
    return generatedName(n, buffer);
}

std::string GenerateTimeDateDirname() {
    const struct tm tm = localTime(time(nullptr));
    char buffer[48];
    std::snprintf(buffer, sizeof(buffer), "%d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday);
    return buffer;
}

std::string GenerateLogFilename(const char* extension, bool underscore) {
    return GenerateLogFilename(extension, underscore, time(nullptr));
}

std::string GenerateLogFilename(const char* extension, bool underscore, time_t when) {
    const struct tm tm = localTime(when);
    char buffer[256];
    const int n = std::snprintf(buffer, sizeof(buffer), "%d-%02d-%02d%c%d.%s", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, underscore ? '_' : ' ', tm.tm_hour,
                                extension != nullptr ? extension : "");
    return generatedName(n, buffer);
}

}  // namespace mylib

int hex2num(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'z') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'Z') {
        return c - 'A' + 10;
    }
    // Digits and letters give 0 to 35, so 48 cannot be mistaken for a value. URLDecode tests for
    // exactly this number, and the two must change together.
    return 48;
}
