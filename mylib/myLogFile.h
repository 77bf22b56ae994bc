// One log file on disk: the directory of the log tree, a file per prefix and
// local date and hour, opened for appending.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <ctime>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace mylib {

// Writes the log time stamp "[MM/DD/YYYY HH:MM:SS.mmm]  " of the given time
// (local time) into buf and returns its length (27), or 0 when size is too small.
size_t formatLogTimeStamp(char* buf, size_t size, const struct timespec& when);
// The same for the current time.
size_t formatLogTimeStamp(char* buf, size_t size);
// The same time stamp as a string.
std::string logTimeStamp();

// The file is written with write(2) on a descriptor opened for appending, and
// only in whole lines: a line that cannot be written to its end (disk full,
// I/O error) is cut off the file again, so the file always ends after a whole
// line and later lines never join a broken one.
//
// No lock: one thread at a time (the log manager's writer, or its owner
// before the writer starts and after it ended); setOpenedHook is the one call
// from any thread.
class myLogFile {
public:
    // Called on the thread that opened it with the path of every file the log
    // file opens (the first one and each new hour's); must not log.
    typedef void (*OpenedHook)(const std::string& path);
    // The clock the file's date and hour are taken from; time(nullptr) unless
    // a test sets another.
    typedef time_t (*Clock)();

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
    // is already open; true when a file is open afterwards. On failure
    // lastError() tells why.
    bool Open();
    // Closes the open file, if any.
    void Close();
    bool ReOpen();
    // True while newFileName() still gives the name of the file opened last.
    bool IsToday();
    // Starts the file of the new hour when the hour has changed.
    bool checkClipping();
    // Rolls over if needed, then appends the whole text of the stream (whole or
    // not at all).
    void write(std::stringstream& text);
    // Stamps text, writes it through write() and returns the stamped line.
    std::string writeFull(std::string text);
    // Nothing is held back in this process (every append is a write(2)), so
    // there is nothing to flush; kept for the callers of the file interface.
    void clear();

    // Appends the lines in order, each one whole or not at all, and returns
    // how many were written. When fewer than all, lastError() is the system's
    // reason and the file ends after the last line written; the lines after
    // it are not tried.
    size_t appendWhole(const std::vector<std::string>& lines);
    // The same for count lines starting at lines.
    size_t appendWhole(const std::string_view* lines, size_t count);
    // The same for one text; true when it was written.
    bool appendWhole(const std::string& text);

    // Whether name (without directory) is one of this log's own hourly file
    // names: the prefix, the date and the hour as newFileName writes them.
    bool isOwnFileName(const std::string& name) const;
    // Removes this log's own hourly files directly in the log directory
    // (regular files only, never the one opened last) whose last change lies
    // more than days days before now; how many were removed. failures
    // receives how many could not be.
    size_t removeOlderThan(int days, time_t now, size_t& failures);

    bool isOpen() const { return fd >= 0; }
    // errno of the last failed Open or append; 0 before any failure.
    int lastError() const { return error; }
    // dirPath + fileName: the file opened last, or the one Open tried.
    std::string path() const { return dirPath + fileName; }

    const std::string& getDirPath() const { return dirPath; }
    const std::string& getLogName() const { return logName; }
    void setLogName(std::string name) { logName = std::move(name); }
    const std::string& getFileName() const { return fileName; }

    // Any thread; takes effect from the next file opened.
    void setOpenedHook(OpenedHook hook) { openedHook.store(hook); }
    // Before the file is used; null restores time(nullptr).
    void setClock(Clock clock) { this->clock = clock; }

private:
    // Appends count texts starting at lines (see appendWhole); Text is
    // std::string or std::string_view.
    template <class Text>
    size_t appendRecords(const Text* lines, size_t count);
    // Cuts the file back to cutTo if it still ends at cutFrom (nobody else
    // appended since); false when cutting failed and has to be tried again.
    bool cutBrokenTail();

    std::atomic<OpenedHook> openedHook{nullptr};
    Clock clock = nullptr;
    std::string dirPath;
    std::string logName;
    std::string fileName;
    int fd = -1;
    int error = 0;
    // A broken line still to be cut off before the next append (cutting failed
    // right after the failed write): the file's length with it and without it;
    // cutTo is -1 when there is none.
    off_t cutFrom = -1;
    off_t cutTo = -1;
};

}  // namespace mylib
