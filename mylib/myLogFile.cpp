/*
 * Appends log lines to a file whose name is generated from the time, and moves to a new file once
 * the generated name changes. writeFull stamps a text and hands it to write, which changes files
 * when needed; the appendWhole forms do not look at the name, so a change of file there needs
 * checkClipping or ReOpen first. Both ways end in appendRecords, which counts a line only when it
 * was written whole. cutFrom and cutTo remember a half-written last line until cutBrokenTail has
 * dealt with it or the file is closed.
 */
#include "mylib/myLogFile.h"

#include "mylib/myFormat.h"
#include "mylib/myfunction.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

namespace mylib {

namespace {

// Lines handed to one writev(2); well below IOV_MAX (1024 on Linux and macOS).
constexpr size_t kLinesPerWrite = 256;

// Local time of t, converted once per second and thread: localtime_r is the
// costly part of a time stamp and the result only changes once a second.
const struct tm& localTimeOf(time_t t) {
    // One cache per thread needs no lock, but the returned reference is overwritten by the same
    // thread's next call for another second.
    thread_local time_t cachedSecond = static_cast<time_t>(-1);
    thread_local struct tm cached = {};
    if (t != cachedSecond) {
        localtime_r(&t, &cached);
        cachedSecond = t;
    }
    return cached;
}

}  // namespace

size_t formatLogTimeStamp(char* buf, size_t size, const struct timespec& when) {
    const struct tm& lt = localTimeOf(when.tv_sec);
    const int n = snprintf(buf, size, "[%02d/%02d/%04d %02d:%02d:%02d.%03d]  ", lt.tm_mon + 1,
                           lt.tm_mday, lt.tm_year + 1900, lt.tm_hour, lt.tm_min, lt.tm_sec,
                           static_cast<int>(when.tv_nsec / 1000000));
    // snprintf returns the length it wanted, so n >= size means a cut stamp, reported as 0 rather
    // than used. A four-digit year gives 27 characters, so size must be at least 28.
    if (n < 0 || static_cast<size_t>(n) >= size) {
        return 0;
    }
    return static_cast<size_t>(n);
}

size_t formatLogTimeStamp(char* buf, size_t size) {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return formatLogTimeStamp(buf, size, now);
}

std::string logTimeStamp() {
    char buf[64];
    return std::string(buf, formatLogTimeStamp(buf, sizeof(buf)));
}

myLogFile::myLogFile() {}

myLogFile::myLogFile(std::string baseDir) {
    initDirPath(std::move(baseDir));
}

myLogFile::~myLogFile() {
    Close();
}

void myLogFile::initDirPath(std::string baseDir) {
    if (baseDir.empty()) {
        baseDir = getWorkingDir(false);
    }
    dirPath = baseDir + "/log/" + getWorkingFileName(true) + "/";
    mkdir(dirPath, true);
}

std::string myLogFile::newFileName() {
    // clock, when set, decides only the file name; the stamps inside the file still come from
    // CLOCK_REALTIME.
    const std::string dateName =
        GenerateLogFilename("log", true, clock != nullptr ? clock() : time(nullptr));
    if (logName.empty()) {
        return format(std::string("%s"), dateName);
    }
    return format(std::string("%s_%s"), logName, dateName);
}

bool myLogFile::Open() {
    if (fd >= 0) {
        return true;
    }
    // Set even when the open below fails: IsToday then holds, and write drops its text until the
    // name changes or Open succeeds.
    fileName = newFileName();
    // Descriptor not inherited: plug-ins and the console start other programs.
    fd = ::open(path().c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
        error = errno;
        return false;
    }
    cutTo = -1;
    // Loaded once, so the pointer tested is the one called even if another thread replaces the
    // hook meanwhile.
    if (const OpenedHook hook = openedHook.load()) {
        hook(path());
    }
    return true;
}

void myLogFile::Close() {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
    cutTo = -1;
}

bool myLogFile::ReOpen() {
    Close();
    return Open();
}

bool myLogFile::IsToday() {
    return newFileName() == fileName;
}

bool myLogFile::checkClipping() {
    // True here means that the name is current, not that fd is open.
    if (IsToday()) {
        return true;
    }
    Close();
    return Open();
}

void myLogFile::write(std::stringstream& text) {
    if (!IsToday()) {
        Close();
        Open();
    }
    if (fd < 0) {
        return;
    }
    appendWhole(text.str());
}

std::string myLogFile::writeFull(std::string text) {
    std::string line = logTimeStamp();
    line += text;
    line += '\n';
    std::stringstream out;
    out << line;
    write(out);
    return line;
}

void myLogFile::clear() {}

// With logName "svc", "svc_2024-03-07_9.log" leaves "2024-03-07_9.log", 16 characters that fit the
// first shape. In a shape, 'd' stands for one digit and every other character for itself. With an
// empty logName the prefixed name is refused by its length.
bool myLogFile::isOwnFileName(const std::string& name) const {
    const std::string prefix = logName.empty() ? std::string() : logName + "_";
    if (name.compare(0, prefix.size(), prefix) != 0) {
        return false;
    }
    // "YYYY-MM-DD_H.log" or "YYYY-MM-DD_HH.log".
    const std::string rest = name.substr(prefix.size());
    const char* const shapes[] = {"dddd-dd-dd_d.log", "dddd-dd-dd_dd.log"};
    for (const char* shape : shapes) {
        if (rest.size() != std::strlen(shape)) {
            continue;
        }
        bool fits = true;
        for (size_t i = 0; fits && i < rest.size(); ++i) {
            fits = shape[i] == 'd' ? rest[i] >= '0' && rest[i] <= '9' : rest[i] == shape[i];
        }
        if (fits) {
            return true;
        }
    }
    return false;
}

size_t myLogFile::removeOlderThan(int days, time_t now, size_t& failures) {
    failures = 0;
    if (days <= 0 || dirPath.empty()) {
        return 0;
    }
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(dirPath.c_str()), &::closedir);
    if (!dir) {
        return 0;
    }
    const time_t oldest = now - static_cast<time_t>(days) * 24 * 3600;
    size_t removed = 0;
    while (struct dirent* entry = ::readdir(dir.get())) {
        const std::string name = entry->d_name;
        if (name == fileName || !isOwnFileName(name)) {
            continue;
        }
        struct stat st;
        // Links are not followed and so never count as regular files; a file exactly days old is
        // kept.
        if (::fstatat(::dirfd(dir.get()), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(st.st_mode) || st.st_mtime >= oldest) {
            continue;
        }
        if (::unlinkat(::dirfd(dir.get()), name.c_str(), 0) == 0) {
            ++removed;
        } else {
            ++failures;
        }
    }
    return removed;
}

size_t myLogFile::appendWhole(const std::vector<std::string>& lines) {
    return appendRecords(lines.data(), lines.size());
}

size_t myLogFile::appendWhole(const std::string_view* lines, size_t count) {
    return appendRecords(lines, count);
}

bool myLogFile::appendWhole(const std::string& text) {
    return appendRecords(&text, 1) == 1;
}

template <class Text>
size_t myLogFile::appendRecords(const Text* lines, size_t count) {
    if (fd < 0) {
        error = EBADF;
        return 0;
    }
    if (cutTo >= 0 && !cutBrokenTail()) {
        return 0;  // the file still ends in a broken line: nothing may follow it
    }
    size_t done = 0;     // lines written whole
    size_t partial = 0;  // bytes of lines[done] written so far
    while (done < count) {
        struct iovec iov[kLinesPerWrite];
        size_t n = 0;
        size_t bytes = 0;
        // 600 lines go out as 256, 256 and 88 when each write completes; only the first line of a
        // batch can have a part already written.
        for (size_t i = done; i < count && n < kLinesPerWrite; ++i, ++n) {
            const size_t skip = i == done ? partial : 0;
            iov[n].iov_base = const_cast<char*>(lines[i].data() + skip);
            iov[n].iov_len = lines[i].size() - skip;
            bytes += iov[n].iov_len;
        }
        ssize_t written = 0;
        if (bytes > 0) {
            written = ::writev(fd, iov, static_cast<int>(n));
            if (written < 0 && errno == EINTR) {
                continue;
            }
            // Zero bytes for a non-empty batch counts as an I/O error, otherwise the loop could
            // repeat without progress.
            if (written <= 0) {
                error = written < 0 ? errno : EIO;
                break;
            }
        }
        // Step over the lines the write completed (empty ones included).
        size_t left = static_cast<size_t>(written);
        // For lines of 10, 20 and 30 bytes and a write of 25, the first is done, 15 bytes are left
        // and partial becomes 15; the next batch starts at byte 15 of the second line.
        while (done < count && lines[done].size() - partial <= left) {
            left -= lines[done].size() - partial;
            partial = 0;
            ++done;
        }
        // Added, not assigned, because several short writes may fall within one line.
        partial += left;
    }
    if (done < count && partial > 0) {
        // The end of the file is the end of our last write; without its broken
        // line the file is partial bytes shorter.
        const int writeError = error;  // the reason the caller reports
        // With end 1000 and partial 15, the file is to shrink from 1000 to 985 bytes. If that
        // fails now, cutTo stays set and the next append tries again before writing.
        const off_t end = ::lseek(fd, 0, SEEK_CUR);
        if (end >= static_cast<off_t>(partial)) {
            cutFrom = end;
            cutTo = end - static_cast<off_t>(partial);
            cutBrokenTail();
        }
        error = writeError;
    }
    return done;
}

// True means that lines may be appended again, whether the broken line was cut or had to stay. On
// false cutTo is kept, so the cut remains pending.
bool myLogFile::cutBrokenTail() {
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        error = errno;
        return false;
    }
    if (st.st_size != cutFrom) {
        // Another process appended after the broken line: cutting now would
        // take its lines too, so the broken line stays.
        cutTo = -1;
        return true;
    }
    if (::ftruncate(fd, cutTo) != 0) {
        error = errno;
        return false;
    }
    cutTo = -1;
    return true;
}

}  // namespace mylib
