// The process-wide asynchronous logger. Callers filter and format their lines
// on their own thread; one writer thread appends them to the log file and
// echoes them on standard output, in the order they were queued.
#pragma once

#include "mylib/LogLineBatch.h"
#include "mylib/LogQueue.h"
#include "mylib/Mutex.h"
#include "mylib/ThreadPool.h"
#include "mylib/myFormat.h"
#include "mylib/myLogFile.h"
#include "mylib/myLogLoss.h"

#include <boost/shared_ptr.hpp>

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace mylib {
class StdoutChannel;
}

// Log levels. A message passes when its number is at least the threshold.
enum LogLevel {
    LLAll = 0,
    LLDebug = 1,
    LLWarnings = 2,
    LLError = 3,
    LLCritical = 4,
    LLFatal = 5,
    LLTraceIn = 6,
    LLTraceOut = 7,
    LLInfo = 8,
    LLOFF = 9,
};

// Level names as written into the lines, trailing tabs included.
extern const char* const s_szLevel[10];

// Encoding of message texts.
enum LogCharset {
    CharsetAnsi = 0,  // GBK
    CharsetUtf8 = 2,
};

// One message on its way to a line.
struct myLogItem {
    int level = 0;
    std::string message;
    std::string tag;
    std::string threadId;
};

class ILog {
public:
    virtual ~ILog() {}
    virtual void SetLevel(int level) = 0;
    virtual void Log(int level, std::string tag, std::string message) = 0;
    virtual void WriteLog(std::string line) = 0;
};

// The log manager: formats lines on the calling thread and hands them to one
// writer task, which appends them to the hourly log file and echoes them on
// standard output, in queue order.
//
// Owns the log file and the writer pool (created by Start, ended by Stop).
// Threads: Log/pushLogTask from any thread; Start, Stop, SetLogDir and the
// charset settings from the owner before and after logging; the writer task
// on the pool's thread. Locks: writerLock guards changes of writerPool's
// pointer; poolLock serialises Start and Stop; the pending queue has its own;
// the writer alone touches writing (with its views and echo text), loss and
// the file while it runs.
//
// A line costs its caller no allocation once its thread has logged one as
// long: it is formatted into the thread's own buffer and copied into the
// pending queue, whose memory the writer hands back after each batch.
//
// The file is written in whole lines only. While it cannot be written (disk
// full, no file), lines still go to standard output and are counted, not kept;
// the first lost line is reported once on standard error, the file is tried
// again at most once a second, and when it works again an LLError line
// "N log lines lost (reason)" precedes the next lines.
class myLogManager : public ILog {
public:
    myLogManager();
    ~myLogManager() override;

    myLogManager(const myLogManager&) = delete;
    myLogManager& operator=(const myLogManager&) = delete;

    // Prepares the log directory, opens the log file and starts the writer;
    // a file that cannot be opened is reported on standard error.
    void Start() EXCLUDES(poolLock, writerLock);
    // Writes out the lines already queued, then ends the writer. The file stays open.
    void Stop() EXCLUDES(poolLock, writerLock);

    void SetLevel(int level) override;
    // Filters, formats (on the calling thread) and queues one line. Levels
    // outside 0-9 are dropped.
    void Log(int level, std::string tag, std::string message) override;
    // The same for texts at hand as they stand (a literal, a buffer), which
    // need no string of their own.
    void Log(int level, const char* tag, const char* message);
    void Log(int level, std::string_view tag, std::string_view message);
    // Writes one finished line to the file and to standard output (echoed as
    // an LLInfo line).
    void WriteLog(std::string line) override;
    // Writes finished lines in order: to the file (each whole or not at all),
    // then to standard output under one hold of the standard-output lock, each
    // in the form echoText gives for its level. On the writer thread, or
    // through WriteLog.
    virtual void WriteLogBatch(const mylib::LogLineBatch& lines);

    // Queues a finished line of that level for the writer; dropped when no
    // writer runs. With a line sink set, the line goes to the sink instead.
    void pushLogTask(std::string line, int lineLevel = LLInfo) EXCLUDES(writerLock);
    // Hands every finished line and its level to sink (on the logging thread)
    // instead of the writer, also while no writer runs: for a process whose
    // lines are written by another one. Set once, before any thread logs;
    // never reset.
    void setLineSink(void (*sink)(std::string& line, int lineLevel)) { lineSink = sink; }
    // Builds the line for an item; leaves the decorated text in item.message.
    std::string LogItem2String(myLogItem& item);
    // depth copies of "  | ".
    std::string GetThreadDepthString(int depth);

    // Lines queued so far and lines written out (file flushed) so far, over the
    // logger's life. Lock-free reads, safe in a signal handler: a crash handler
    // waits until linesWritten() reaches the linesQueued() it saw on entry.
    uint64_t linesQueued() const { return pending.queued(); }
    uint64_t linesWritten() const { return writtenCount.load(); }

    // What standard output gets for a finished line of that level. On a
    // terminal or any other stream: the line and one more newline. When
    // standard output is the journal: nothing for a level whose priority is
    // less severe than journalPriority; otherwise the line with its syslog
    // priority ("<3>") in front of it and of each further line it spreads
    // over, without its empty lines and without an empty line after it.
    static std::string echoText(const std::string& line, int lineLevel, bool journal,
                                int journalPriority);
    // Appends echoText's text to out.
    static void appendEchoText(std::string& out, std::string_view line, int lineLevel, bool journal,
                               int journalPriority);
    // The syslog priority of a level: 3 for LLError, LLCritical and LLFatal,
    // 4 for LLWarnings, 6 for LLInfo and LLOFF, 7 for the rest (debug, trace).
    static int syslogPriority(int lineLevel);

    // The least severe syslog priority echoed to the journal (default 4,
    // warning); any thread.
    void SetJournalPriority(int priority) { journalPriority.store(priority); }
    // Whether Start found standard output to be the journal.
    bool EchoesToJournal() const { return journal.load(); }
    // Keeps the log's own hourly files for days days after their last line
    // (0: for ever). The files older than that are removed by the writer
    // before it writes its next lines, and again whenever it opens a new
    // file; each run that removes files logs one LLInfo line. Any thread.
    void SetKeepDays(int days);
    // Where the echo goes from now on: the channel in front of standard
    // output (it must stay for the rest of the process), or null for
    // standard output itself. Any thread.
    void setConsole(mylib::StdoutChannel* channel) { console.store(channel); }

    int GetLevel() const { return level.load(); }
    mylib::myLogFile& getLogFile() { return logFile; }
    void SetLogDir(std::string dir) { logDir = std::move(dir); }
    const std::string& GetLogDir() const { return logDir; }

    // Encodings of the texts handed to Log and of the texts written (LogCharset).
    std::atomic<int> inputCharset;
    std::atomic<int> outputCharset;

private:
    // What every Log comes to: filters, formats into the calling thread's
    // buffer and queues the line.
    void logText(int level, std::string_view tag, std::string_view message);
    // pushLogTask for a line that is not a string of its own.
    void queueLine(std::string_view line, int lineLevel) EXCLUDES(writerLock);
    // Writer task: takes every pending line and writes them.
    void drainPending();
    // Whether a writer pool exists, for Start. writerPool changes only under
    // both locks, so poolLock alone is enough to read it; the analysis knows
    // one guard per member, hence its body is not analysed.
    bool writerRunning() const REQUIRES(poolLock) NO_THREAD_SAFETY_ANALYSIS;
    // The file part of WriteLogBatch; lossLine receives the loss report it
    // wrote before the lines, if any, for the console.
    void writeToFile(const mylib::LogLineBatch& lines, std::string& lossLine);
    // Hands the console's text to the console: never waits for it when a
    // channel is set.
    void echo(const std::string& text);
    // count lines could not be written (logFile.lastError() tells why).
    void noteLoss(uint64_t count, mylib::myLogLoss::Clock::time_point now);
    // On the writer: removes the files older than keepDays, one line if any.
    void removeOldFiles();

    std::string logDir;
    mylib::myLogFile logFile;
    // The writer pool: created by Start and destroyed by Stop under poolLock;
    // the pointer itself is also changed only under writerLock, which a caller
    // takes to queue a drain task (and poolLock's holder may read it through
    // writerRunning).
    boost::shared_ptr<mylib::ThreadPool> writerPool GUARDED_BY(writerLock);
    // Serialises Start and Stop; taken before writerLock.
    mylib::Mutex poolLock ACQUIRED_BEFORE(writerLock);
    std::atomic<int> level;
    // True while a writer pool exists: the callers' cheap early check.
    std::atomic<bool> accepting;
    // See setLineSink; null: lines go to the writer.
    void (*lineSink)(std::string& line, int lineLevel) = nullptr;
    // Standard output is the journal (found by Start), and the least severe
    // priority echoed there.
    std::atomic<bool> journal{false};
    std::atomic<int> journalPriority{4};
    // Days the log files are kept (0: for ever); pruneDue asks the writer to
    // remove the older ones before its next lines.
    std::atomic<int> keepDays{0};
    std::atomic<bool> pruneDue{false};

    // Lines waiting for the writer, with their levels; a drain task is queued
    // when it turns non-empty. Open while a writer pool exists.
    mylib::Mutex writerLock;
    mylib::LogQueue pending;
    // The counter behind linesWritten (pending counts the queued ones).
    std::atomic<uint64_t> writtenCount{0};
    // The batch being written, the views of its lines for the file and its
    // console text; touched only by the writer (or by Stop after it ended),
    // and kept from batch to batch for their memory.
    mylib::LogLineBatch writing;
    std::vector<std::string_view> writingViews;
    std::string echoing;
    // Lines the file has missed; like writing, the writer's alone (Start and
    // Stop touch it only while no writer runs).
    mylib::myLogLoss loss;
    std::atomic<mylib::StdoutChannel*> console{nullptr};
};

// The service's logger.
extern myLogManager g_Log;

// Format-and-log helpers: the format text with mylib::format applied to the
// values, logged through g_Log with an empty tag. Without values the text is
// logged unchanged.
void LogLLInfoF(std::string text);
void LogLLErrorF(std::string text);
void LogLLCriticalF(std::string text);

template <typename... Args>
void LogLLInfoF(std::string text, Args... values) {
    g_Log.Log(LLInfo, std::string(), mylib::format(std::move(text), values...));
}

template <typename... Args>
void LogLLErrorF(std::string text, Args... values) {
    g_Log.Log(LLError, std::string(), mylib::format(std::move(text), values...));
}

template <typename... Args>
void LogLLCriticalF(std::string text, Args... values) {
    g_Log.Log(LLCritical, std::string(), mylib::format(std::move(text), values...));
}
