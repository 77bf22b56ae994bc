// Free helpers of the utility library: executable and working directory, files
// and directories, threads, text/hex/URL conversions, paths, processes, error
// texts, time texts, deadlines and identifiers.
#pragma once

#include <boost/chrono.hpp>

#include <cstdint>
#include <ctime>
#include <fstream>
#include <iosfwd>
#include <string>
#include <vector>

namespace mylib {

// ---- Executable, working directory, files ---------------------------------

// Full path of the running executable as the system reports it (any length).
std::string getExeFullPath();
// Directory that holds the executable; ends in "/" exactly when withSeparator.
std::string getWorkingDir(bool withSeparator);
// File name of the executable; with stripExtension the part from the last dot on is cut.
std::string getWorkingFileName(bool stripExtension);

bool IsFileExist(std::string path);  // any kind of file; false for ""
bool IsDirExist(std::string path);   // a directory; false for ""
bool IsDir(std::string path);
// Creates a directory (mode 0775), with recursive all missing parents; silent on failure.
void mkdir(std::string path, bool recursive);

// ---- Threads ----------------------------------------------------------------

long getCurrentThreadID();               // kernel thread id of the caller
std::string getCurrentThreadIDString();  // that id in decimal
void threadSleep(long ms);               // ms * 1000 microseconds, as unsigned 32-bit
// Writes all `size` bytes to fd, again after EINTR; stops at the first error.
// Async-signal-safe (only write(2)), so signal handlers use it too.
void writeAll(int fd, const char* data, size_t size);
// "SIGSEGV", "SIGBUS", "SIGFPE", "SIGILL", "SIGABRT" or "SIGKILL" (the ways a
// crash or a kill ends a process); null for any other signal. Async-signal-safe.
const char* signalName(int signo);

// ---- Redirection of std::cout -----------------------------------------------

// Makes std::cout write into file's buffer; returns the buffer it used before.
std::streambuf* coutRerout(std::ofstream& file);
// Puts buf back into std::cout.
void coutRecover(std::streambuf* buf);

// ---- Text, hex, octal and URL conversions -----------------------------------

std::string longintstring(long long value);
std::string HexString2DecBuf(std::string hex);
std::string DecBuf2HexString(std::string data, bool spaced);
std::string DecBuf2HexString(unsigned char byte);
int32_t StringToOCT(std::string digits);
std::string StringPraseBase8(std::string text);
std::string urlEncodePlus(std::string text, char keep);
std::string urlDecodePlus(std::string text);
std::string URLEncode(std::string text);
std::string URLDecode(std::string text);

// Splits text at every delimiter. A leading empty piece and empty pieces between
// delimiters are kept; an empty last piece is dropped when dropEmptyLast.
// An empty text gives no pieces. An empty delimiter gives the whole text as one piece.
template <typename S>
std::vector<S> split(const S& text, const S& delimiter, bool dropEmptyLast) {
    std::vector<S> pieces;
    if (text.empty()) {
        return pieces;
    }
    if (delimiter.empty()) {
        pieces.push_back(text);
        return pieces;
    }
    typename S::size_type pos = 0;
    for (;;) {
        typename S::size_type found = text.find(delimiter, pos);
        if (found == S::npos) {
            S last = text.substr(pos);
            if (!(dropEmptyLast && last.empty())) {
                pieces.push_back(last);
            }
            return pieces;
        }
        pieces.push_back(text.substr(pos, found - pos));
        pos = found + delimiter.size();
    }
}

inline std::vector<std::string> split(const std::string& text, const char* delimiter,
                                      bool dropEmptyLast) {
    return split<std::string>(text, std::string(delimiter), dropEmptyLast);
}

// ---- Paths, directory walk, files, processes, error texts -------------------

extern char g_flagDot;     // '.'
extern char g_flagSlash;   // '/'
extern char g_flagDSlash;  // '\\'

std::string extractionPath(std::string path, bool withSeparator);
std::string extractionFileName(std::string path, bool stripExtension);
std::string extractionFileExt(std::string path);
bool isRelativePath(std::string path);
std::string convert2AbsolutePath(std::string path);

// Callback of EnumFile: (context, full path); true stops the current directory's listing.
typedef bool (*EnumFileCallback)(void* context, std::string fullPath);
// Walks dir recursively, skipping names that begin with a dot; symbolic links are
// not followed; the callback gets every non-directory entry.
void EnumFile(std::string dir, EnumFileCallback callback, void* context);

int rmFile(std::string path);
void rmDir(std::string path);
void xcopy(std::string source, std::string destination);
void saveBinaryFile(std::string path, std::string data);
std::string execSysCmd(std::string commandLine);
int execSysCmdDirect(std::string commandLine);

std::string getErrorMessage(unsigned int code);
std::string getLastErrorMessage();
long getLastErrorCode();

// ---- Time texts, deadlines, identifiers --------------------------------------

boost::chrono::steady_clock::time_point now();
std::string now_seconds_string(int offset);
std::string time2string(time_t t);
std::string now_short_string(int offset);
std::string now_hour_string();
std::string now_long_string();
std::string now_long_string2();
std::string second2string(int seconds);
int32_t get_seconds(time_t deadline);
time_t add_time(time_t t, int seconds);
time_t get_timeout(time_t deadline, int seconds);
time_t get_timeout(int seconds);
bool is_timeout(time_t deadline);
std::string GenId();
std::string generateGUID();
std::string CurrentDateTimeString();
std::string CurrentTimeString();
std::string GenerateTimeDateFilename(const char* extension, bool underscore);
std::string GenerateTimeDateDirname();
std::string GenerateLogFilename(const char* extension, bool underscore);
// The same for the local date and hour of `when`.
std::string GenerateLogFilename(const char* extension, bool underscore, time_t when);

}  // namespace mylib

// Hex digit value for the URL decoder: '0'-'9' 0-9, letters 10-35, else 48.
int hex2num(char c);
