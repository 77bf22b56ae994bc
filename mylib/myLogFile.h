// One log file on disk: the directory of the log tree, a file per prefix and
// local date and hour, opened for appending.
#pragma once

#include <cstddef>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>

namespace mylib {

// Writes the log time stamp "[MM/DD/YYYY HH:MM:SS.mmm]  " of the given time
// (local time) into buf and returns its length (27), or 0 when size is too small.
size_t formatLogTimeStamp(char* buf, size_t size, const struct timespec& when);
// The same for the current time.
size_t formatLogTimeStamp(char* buf, size_t size);
// The same time stamp as a string.
std::string logTimeStamp();

class myLogFile {
public:
    myLogFile();
    explicit myLogFile(std::string baseDir);
    ~myLogFile();

    myLogFile(const myLogFile&) = delete;
    myLogFile& operator=(const myLogFile&) = delete;

    // dirPath = base (the working directory when empty) + "/log/" + executable
    // name without extension + "/"; creates it with all missing parents.
    void initDirPath(std::string baseDir);
    // Name of the file for the current local date and hour, e.g. QIR_2024-12-21_9.log.
    std::string newFileName();
    // Opens the file of the current hour for reading and appending unless a file
    // is already open; true when a file is open afterwards.
    bool Open();
    // Flushes and closes the open file, if any.
    void Close();
    bool ReOpen();
    // True while newFileName() still gives the name of the file opened last.
    bool IsToday();
    // Starts the file of the new hour when the hour has changed.
    bool checkClipping();
    // Rolls over if needed, then appends the whole text of the stream and flushes.
    void write(std::stringstream& text);
    // Stamps text, writes it through write() and returns the stamped line.
    std::string writeFull(std::string text);
    // Flushes the stream if a file is open.
    void clear();

    const std::string& getDirPath() const { return dirPath; }
    const std::string& getLogName() const { return logName; }
    void setLogName(std::string name) { logName = std::move(name); }
    const std::string& getFileName() const { return fileName; }
    std::fstream& getStream() { return stream; }

private:
    std::string dirPath;
    std::string logName;
    std::string fileName;
    std::fstream stream;
};

}  // namespace mylib
