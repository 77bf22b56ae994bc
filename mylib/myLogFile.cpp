#include "mylib/myLogFile.h"

#include "mylib/myFormat.h"
#include "mylib/myfunction.h"

#include <cstdio>
#include <ctime>

namespace mylib {

namespace {

// Local time of t, converted once per second and thread: localtime_r is the
// costly part of a time stamp and the result only changes once a second.
const struct tm& localTimeOf(time_t t) {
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
    const std::string dateName = GenerateLogFilename("log", true);
    if (logName.empty()) {
        return format(std::string("%s"), dateName);
    }
    return format(std::string("%s_%s"), logName, dateName);
}

bool myLogFile::Open() {
    if (stream.is_open()) {
        return true;
    }
    fileName = newFileName();
    stream.open(dirPath + fileName, std::ios::in | std::ios::out | std::ios::app);
    return stream.is_open();
}

void myLogFile::Close() {
    if (stream.is_open()) {
        stream.flush();
        stream.close();
    }
}

bool myLogFile::ReOpen() {
    Close();
    return Open();
}

bool myLogFile::IsToday() {
    return newFileName() == fileName;
}

bool myLogFile::checkClipping() {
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
    if (!stream.is_open()) {
        return;
    }
    stream << text.str();
    stream.flush();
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

void myLogFile::clear() {
    if (stream.is_open()) {
        stream.flush();
    }
}

}  // namespace mylib
