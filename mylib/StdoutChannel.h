// A bounded channel in front of one standard descriptor (output or error):
// the descriptor is redirected to a pipe that a thread of the process always
// reads, so nobody who writes to it (the service, its plug-ins, the programs
// they start) ever waits for the terminal or journal behind it. A second
// thread writes what was read to the real output. When the real output does
// not drain, what no longer fits the bounded buffer is dropped line by line
// and counted; once the output drains again, the count is reported once
// through the report callback.
//
// Text handed to post (the log's echo) joins the buffer after everything that
// was written to the descriptor before it (bytes written meanwhile may come
// first), and never inside a block that a writer writes while it holds the
// standard-output lock: the reading thread takes that lock, by a try only,
// around the join. post never waits for anything but the channel's own short
// lock.
//
// A started channel stays for the rest of the process (its writer may wait on
// the real output for good): make it with new and never delete it. Threads:
// start and finish on the main thread; post and dropped on any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace mylib {

class StdoutChannel {
public:
    // Receives the number of lines dropped since the last report, on the
    // channel's writing thread, once the real output takes data again.
    typedef std::function<void(uint64_t dropped)> Report;

    // capacity: the bytes the channel holds for the real output, echo text
    // and descriptor output each.
    explicit StdoutChannel(size_t capacity = 256 * 1024);
    StdoutChannel(const StdoutChannel&) = delete;
    StdoutChannel& operator=(const StdoutChannel&) = delete;

    // Redirects `descriptor` into the channel and starts its two threads;
    // false (nothing changed) when the descriptor is not open or no pipe or
    // thread can be made. Once only.
    bool start(int descriptor, Report report);
    bool started() const { return m_descriptor >= 0; }
    // What the descriptor referred to before start (-1 before): for a
    // writer that must reach the real output directly (a crash handler).
    int realDescriptor() const { return m_real; }

    // Hands text on for the real output without waiting for it.
    void post(const std::string& text);
    // Waits at most `limit` until what was written to the descriptor before
    // this call has reached the real output (posted text that waits for the
    // standard-output lock is not waited for): for a writer that holds that
    // lock and is about to start a program on the same terminal. True when
    // it has.
    bool flush(std::chrono::milliseconds limit);
    // Waits at most `limit` until what the channel holds has been written to
    // the real output, then makes no further report (whoever receives them
    // may be gone after this). True when everything was written.
    bool finish(std::chrono::milliseconds limit);

    // Lines dropped so far, over the channel's life.
    uint64_t dropped() const;

private:
    void readLoop();
    void writeLoop();
    // Appends to `to` what fits of `data`, whole lines only, counting the
    // lines left out; m_lock held.
    void admit(std::string& to, bool& cutLine, const char* data, size_t size);
    // Reads what the pipe holds now into m_out; m_lock held.
    void drainPipe();
    // Moves the posted text behind the descriptor's output if the
    // standard-output lock is free now; m_lock not held.
    bool joinPosted();
    void wakeReader();

    const size_t m_capacity;
    int m_descriptor = -1;  // the redirected one
    int m_real = -1;        // what it referred to before
    int m_pipe = -1;        // the read end behind m_descriptor
    int m_wake[2] = {-1, -1};
    Report m_report;

    mutable std::mutex m_lock;
    std::condition_variable m_changed;
    std::string m_out;              // for the real output, in order
    std::string m_posted;           // posted, not yet behind the pipe's bytes
    bool m_outCut = false;          // the last line into m_out was cut off
    bool m_postedCut = false;       // likewise for m_posted
    bool m_writing = false;         // the writer holds a batch
    uint64_t m_batchesTaken = 0;    // batches the writer took from m_out
    uint64_t m_batchesWritten = 0;  // and has written
    uint64_t m_dropped = 0;         // over the channel's life
    uint64_t m_unreported = 0;      // since the last report

    std::mutex m_reportLock;  // held while a report runs
    bool m_reporting = true;  // guarded by m_reportLock
};

}  // namespace mylib
