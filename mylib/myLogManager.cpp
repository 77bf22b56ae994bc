#include "mylib/myLogManager.h"

#include "mylib/MutexLock.h"
#include "mylib/StdoutChannel.h"
#include "mylib/myStdCoutScopeGuard.h"
#include "mylib/myfunction.h"
#include "mylib/port.h"

#include <cstring>
#include <ctime>
#include <iostream>

#include <unistd.h>

// Constant-initialised, so the table is ready before any dynamic initialisation.
const char* const s_szLevel[10] = {
    "LLAll\t\t\t", "LLDebug\t\t",   "LLWarnings\t", "LLError\t\t", "LLCritical\t",
    "LLFatal\t\t", "LLTraceIn\t\t", "LLTraceOut\t", "LLInfo\t\t",  "LLOFF\t\t\t",
};

myLogManager g_Log;

namespace {

// The calling thread's id as text, found once per thread.
const std::string& threadIdText() {
    thread_local const std::string text = mylib::getCurrentThreadIDString();
    return text;
}

// Room for a time stamp (see timeStamp).
const size_t kStampRoom = 64;

// Writes the time stamp of now to stamp (kStampRoom bytes) and returns its
// length: the part up to the seconds is formatted once per second and
// thread, the milliseconds every time.
size_t timeStamp(char* stamp) {
    // "mmm]  " after the seconds' dot.
    const size_t kTail = 6;
    thread_local time_t second = static_cast<time_t>(-1);
    thread_local char prefix[kStampRoom];
    thread_local size_t prefixLength = 0;
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    if (now.tv_sec != second) {
        const size_t n = mylib::formatLogTimeStamp(prefix, sizeof(prefix), now);
        if (n < kTail) {
            std::memcpy(stamp, prefix, n);
            second = static_cast<time_t>(-1);
            return n;
        }
        prefixLength = n - kTail;
        second = now.tv_sec;
    }
    const int ms = static_cast<int>(now.tv_nsec / 1000000);
    std::memcpy(stamp, prefix, prefixLength);
    char* tail = stamp + prefixLength;
    tail[0] = static_cast<char>('0' + ms / 100);
    tail[1] = static_cast<char>('0' + ms / 10 % 10);
    tail[2] = static_cast<char>('0' + ms % 10);
    tail[3] = ']';
    tail[4] = ' ';
    tail[5] = ' ';
    return prefixLength + kTail;
}

// One line on standard error, "<program>: <text>", under the standard-output
// lock so that it does not break into a console line on the same terminal.
void sayOnStandardError(const std::string& text) {
    const std::string line = mylib::getWorkingFileName(true) + ": " + text + "\n";
    const mylib::StdoutLock output;
    std::cerr.write(line.data(), static_cast<std::streamsize>(line.size()));
    std::cerr.flush();
}

std::string reasonOf(int error) {
    return mylib::getErrorMessage(static_cast<unsigned int>(error));
}

// What a buffer that serves line after line keeps of its memory: a line
// longer than this (a large fault text) does not pin its size for good.
const size_t kKeptBufferBytes = 64 * 1024;
// The same for the writer's views of a batch's lines.
const size_t kKeptViews = 4096;

void releaseIfLarge(std::string& buffer) {
    if (buffer.capacity() > kKeptBufferBytes) {
        std::string().swap(buffer);
    }
}

// The message as it is written: converted by the charset rule into storage,
// or the message itself.
std::string_view convertedMessage(int in, int out, std::string_view message, std::string& storage) {
    if (in == CharsetAnsi && out == CharsetUtf8) {
        storage = mylib::yrxCA2UTF8(std::string(message)).converted();
        return storage;
    }
    if (in == CharsetUtf8 && out == CharsetAnsi) {
        storage = mylib::yrxUTF82A(std::string(message)).converted();
        return storage;
    }
    return message;
}

// Appends the line of a message to line: the time stamp, the decorated text
// and the newline. Returns where the decorated text begins.
size_t appendLine(std::string& line, int level, std::string_view threadId, std::string_view tag,
                  std::string_view text) {
    char stamp[kStampRoom];
    const size_t stampLength = timeStamp(stamp);
    const std::string_view pieces[] = {std::string_view(stamp, stampLength),
                                       "Thread Id: ",
                                       threadId,
                                       ", ",
                                       tag,
                                       s_szLevel[level],
                                       ":",
                                       text,
                                       "\n"};
    // Sized once and filled in place: one step for the whole line.
    size_t length = 0;
    for (const std::string_view& piece : pieces) {
        length += piece.size();
    }
    const size_t start = line.size();
    line.resize(start + length);
    char* out = &line[start];
    for (const std::string_view& piece : pieces) {
        if (!piece.empty()) {
            std::memcpy(out, piece.data(), piece.size());
            out += piece.size();
        }
    }
    return start + stampLength;
}

}  // namespace

myLogManager::myLogManager()
    : inputCharset(CharsetAnsi), outputCharset(CharsetAnsi), level(LLWarnings), accepting(false) {
    mylib::InitConsoleWindow();
}

myLogManager::~myLogManager() {
    Stop();
    mylib::FreeConsoleWindow();
}

void myLogManager::Start() {
    mylib::MutexLock lock(poolLock);
    if (writerRunning()) {
        return;  // running: the writer owns the file
    }
    logFile.initDirPath(logDir);
    if (!logFile.Open() &&
        loss.attemptFailed(0, logFile.lastError(), mylib::myLogLoss::Clock::now())) {
        sayOnStandardError("cannot open the log file " + logFile.path() + ": " +
                           reasonOf(logFile.lastError()) +
                           "; log lines go to standard output only until it can be opened");
    }
    journal.store(mylib::port::isJournalStream(STDOUT_FILENO));
    boost::shared_ptr<mylib::ThreadPool> pool(new mylib::ThreadPool());
    pool->start(1);
    mylib::MutexLock writerGuard(writerLock);
    writerPool = pool;
    pending.open();
    accepting.store(true);
}

void myLogManager::Stop() {
    mylib::MutexLock lock(poolLock);
    boost::shared_ptr<mylib::ThreadPool> pool;
    {
        mylib::MutexLock writerGuard(writerLock);
        accepting.store(false);
        pending.close();
        pool.swap(writerPool);
    }
    if (!pool) {
        return;
    }
    // Destroying the pool joins the writer; a drain task still queued is
    // discarded, so the lines it would have written are written here, after the
    // writer has ended and therefore still in queue order.
    pool.reset();
    drainPending();
}

bool myLogManager::writerRunning() const {
    return static_cast<bool>(writerPool);
}

void myLogManager::SetLevel(int newLevel) {
    level.store(newLevel);
}

void myLogManager::Log(int lineLevel, std::string tag, std::string message) {
    logText(lineLevel, tag, message);
}

void myLogManager::Log(int lineLevel, const char* tag, const char* message) {
    logText(lineLevel, tag != nullptr ? std::string_view(tag) : std::string_view(),
            message != nullptr ? std::string_view(message) : std::string_view());
}

void myLogManager::Log(int lineLevel, std::string_view tag, std::string_view message) {
    logText(lineLevel, tag, message);
}

void myLogManager::logText(int lineLevel, std::string_view tag, std::string_view message) {
    if (lineLevel < level.load() || lineLevel < LLAll || lineLevel > LLOFF) {
        return;
    }
    if (!accepting.load() && lineSink == nullptr) {
        return;  // not started, or stopped
    }
    std::string converted;
    const std::string_view text =
        convertedMessage(inputCharset.load(), outputCharset.load(), message, converted);
    // Nothing runs between filling the buffer and copying it out that could
    // log on this thread again.
    thread_local std::string t_line;
    t_line.clear();
    appendLine(t_line, lineLevel, threadIdText(), tag, text);
    if (lineSink != nullptr) {
        std::string line(t_line);
        releaseIfLarge(t_line);
        lineSink(line, lineLevel);
        return;
    }
    queueLine(t_line, lineLevel);
    releaseIfLarge(t_line);
}

void myLogManager::pushLogTask(std::string line, int lineLevel) {
    if (lineSink != nullptr) {
        lineSink(line, lineLevel);
        return;
    }
    queueLine(line, lineLevel);
}

void myLogManager::queueLine(std::string_view line, int lineLevel) {
    if (pending.add(line, lineLevel) != mylib::LogQueue::Added::firstSince) {
        return;
    }
    // The first line since the writer last found the queue empty: it needs a
    // drain task, which takes every line until the queue stays empty. Without
    // a writer (stopping) the line is Stop's to write.
    mylib::MutexLock writerGuard(writerLock);
    if (writerPool) {
        writerPool->async(&myLogManager::drainPending, this);
    }
}

void myLogManager::drainPending() {
    for (;;) {
        if (!pending.take(writing)) {
            if (pending.endDrain()) {
                continue;
            }
            return;
        }
        try {
            WriteLogBatch(writing);
        } catch (...) {
            // Only this batch is lost; the writer goes on with the next lines.
        }
        writtenCount.fetch_add(writing.size());
        writing.clear();
        if (accepting.load()) {
            // Under load, lines that arrive during this pause join the next batch
            // without their callers having to wake the writer.
            mylib::threadSleep(1);
        }
    }
}

std::string myLogManager::LogItem2String(myLogItem& item) {
    std::string converted;
    const std::string_view text =
        convertedMessage(inputCharset.load(), outputCharset.load(), item.message, converted);
    std::string line;
    line.reserve(32 + 13 + item.threadId.size() + item.tag.size() + 12 + text.size() + 1);
    const size_t decorated = appendLine(line, item.level, item.threadId, item.tag, text);
    item.message.assign(line, decorated, line.size() - 1 - decorated);
    return line;
}

std::string myLogManager::GetThreadDepthString(int depth) {
    std::string text;
    for (int i = 0; i < depth; ++i) {
        text += "  | ";
    }
    return text;
}

void myLogManager::WriteLog(std::string line) {
    mylib::LogLineBatch lines;
    lines.add(line, LLInfo);
    WriteLogBatch(lines);
}

int myLogManager::syslogPriority(int lineLevel) {
    switch (lineLevel) {
        case LLError:
        case LLCritical:
        case LLFatal:
            return 3;
        case LLWarnings:
            return 4;
        case LLInfo:
        case LLOFF:
            return 6;
        default:
            return 7;
    }
}

std::string myLogManager::echoText(const std::string& line, int lineLevel, bool toJournal,
                                   int leastPriority) {
    std::string text;
    text.reserve(line.size() + 3);
    appendEchoText(text, line, lineLevel, toJournal, leastPriority);
    return text;
}

void myLogManager::appendEchoText(std::string& out, std::string_view line, int lineLevel,
                                  bool toJournal, int leastPriority) {
    if (!toJournal) {
        out.append(line).push_back('\n');
        return;
    }
    const int priority = syslogPriority(lineLevel);
    if (priority > leastPriority) {
        return;
    }
    // The journal reads each line of the stream as one entry, so every line of
    // a message that spreads over several carries the priority, and its empty
    // lines (a message that ends in a line feed has one) are left out.
    const char prefix[] = {'<', static_cast<char>('0' + priority), '>'};
    size_t start = 0;
    while (start < line.size()) {
        size_t end = line.find('\n', start);
        if (end == std::string_view::npos) {
            end = line.size();
        }
        if (end > start) {
            out.append(prefix, sizeof(prefix))
                .append(line.substr(start, end - start))
                .push_back('\n');
        }
        start = end + 1;
    }
}

void myLogManager::WriteLogBatch(const mylib::LogLineBatch& lines) {
    std::string lossLine;
    writeToFile(lines, lossLine);
    const bool toJournal = journal.load();
    const int leastPriority = journalPriority.load();
    echoing.clear();
    if (!lossLine.empty()) {
        appendEchoText(echoing, lossLine, LLError, toJournal, leastPriority);
    }
    for (size_t i = 0; i < lines.size(); ++i) {
        appendEchoText(echoing, lines.line(i), lines.level(i), toJournal, leastPriority);
    }
    echo(echoing);
    releaseIfLarge(echoing);
}

void myLogManager::echo(const std::string& text) {
    mylib::StdoutChannel* channel = console.load();
    if (channel != nullptr) {
        channel->post(text);
        return;
    }
    const mylib::StdoutLock output;
    std::cout.write(text.data(), static_cast<std::streamsize>(text.size()));
    std::cout.flush();
}

void myLogManager::SetKeepDays(int days) {
    keepDays.store(days);
    pruneDue.store(days > 0);
}

void myLogManager::removeOldFiles() {
    const int days = keepDays.load();
    size_t failures = 0;
    const size_t removed = logFile.removeOlderThan(days, std::time(nullptr), failures);
    if (removed == 0 && failures == 0) {
        return;
    }
    std::string text = mylib::format("removed %d log files older than %d days from %s",
                                     static_cast<int>(removed), days, logFile.getDirPath());
    if (failures > 0) {
        text += mylib::format(" (%d could not be removed)", static_cast<int>(failures));
    }
    Log(LLInfo, std::string(), text);
}

void myLogManager::writeToFile(const mylib::LogLineBatch& lines, std::string& lossLine) {
    if (logFile.getDirPath().empty()) {
        return;  // never started: no file was meant, the console alone
    }
    const mylib::myLogLoss::Clock::time_point now = mylib::myLogLoss::Clock::now();
    if (!loss.mayTry(now)) {
        loss.skipped(lines.size());  // no retry before its time: no busy retry
        return;
    }
    if (pruneDue.exchange(false)) {
        removeOldFiles();
    }
    if (!logFile.isOpen()) {
        // Not opened at start: the directory may have been the reason.
        mylib::mkdir(logFile.getDirPath(), true);
        if (!logFile.Open()) {
            noteLoss(lines.size(), now);
            return;
        }
        removeOldFiles();
    }
    if (loss.failing()) {
        if (loss.count() > 0) {
            // Written whole or not at all like any line, so a failed report
            // leaves nothing behind and is tried again with the count grown.
            myLogItem item;
            item.level = LLError;
            item.message = loss.report();
            item.threadId = threadIdText();
            std::string line = LogItem2String(item);
            if (!logFile.appendWhole(line)) {
                noteLoss(lines.size(), now);
                return;
            }
            lossLine = std::move(line);
        }
        loss.recovered();
    }
    writingViews.clear();
    for (size_t i = 0; i < lines.size(); ++i) {
        writingViews.push_back(lines.line(i));
    }
    const size_t written = logFile.appendWhole(writingViews.data(), writingViews.size());
    if (writingViews.capacity() > kKeptViews) {
        std::vector<std::string_view>().swap(writingViews);
    }
    if (written < lines.size()) {
        noteLoss(lines.size() - written, now);
    }
}

void myLogManager::noteLoss(uint64_t count, mylib::myLogLoss::Clock::time_point now) {
    const int error = logFile.lastError();
    if (loss.attemptFailed(count, error, now)) {
        sayOnStandardError("cannot write to the log file " + logFile.path() + ": " +
                           reasonOf(error) + "; log lines are lost until it can be written again");
    }
}

void LogLLInfoF(std::string text) {
    g_Log.Log(LLInfo, std::string(), std::move(text));
}

void LogLLErrorF(std::string text) {
    g_Log.Log(LLError, std::string(), std::move(text));
}

void LogLLCriticalF(std::string text) {
    g_Log.Log(LLCritical, std::string(), std::move(text));
}
