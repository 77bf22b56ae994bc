// The service's standard output and error, each behind a bounded channel
// (mylib::StdoutChannel) so that nothing in the process ever waits for the
// terminal or journal behind them; the log's echo goes through the output's
// channel. Lines dropped because an output did not drain are reported in the
// log once it drains again. start and finish on the main thread.
#pragma once

#include <chrono>

class StandardStreams {
public:
    // Redirects both descriptors and points the log's echo at the output's
    // channel. An output that cannot be redirected stays as it is.
    static void start();
    // Waits at most `limit` until what was written to standard output so far
    // is on the real one: before a program is started on the same terminal.
    static void flushOutput(std::chrono::milliseconds limit);
    // The real standard output behind its channel (standard output itself
    // when it was not redirected).
    static int realOutput();
    // Waits at most `limit` for what the channels hold to be written out; no
    // report follows (the logger may be gone). Before the process ends.
    static void finish(std::chrono::milliseconds limit);
};
