// Bookkeeping of the log lines that could not be written to the log file.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace mylib {

// Counts the lines the log writer could not write to its file, remembers the
// system's reason and paces the writer's attempts on the file to at most one a
// second while it fails. Holds no lines: memory stays the same however many
// are lost.
//
// Used by the log manager's writer only (one thread at a time); no lock.
class myLogLoss {
public:
    using Clock = std::chrono::steady_clock;

    // Time between two attempts on a failing file.
    static constexpr std::chrono::seconds kRetryInterval{1};

    // True while the file is failing: lines go to the console only.
    bool failing() const { return m_failing; }
    // True when the writer may try the file at now: it is not failing, or the
    // retry time has come.
    bool mayTry(Clock::time_point now) const { return !m_failing || now >= m_nextTry; }
    // An attempt at now failed with the system's error number; count lines
    // more are lost. The next attempt may come a retry interval later. True
    // when this starts a loss (the file was not failing before), so that the
    // caller says so once.
    bool attemptFailed(uint64_t count, int error, Clock::time_point now);
    // count lines were dropped without an attempt, between two retries.
    void skipped(uint64_t count) { m_count += count; }
    // The file works again: the count starts from zero.
    void recovered();

    // Lines lost since the loss started.
    uint64_t count() const { return m_count; }
    // The system's error number of the attempt that started the loss.
    int error() const { return m_error; }
    // "N log lines lost (reason)", with the system's text for the error.
    std::string report() const;

private:
    bool m_failing = false;
    uint64_t m_count = 0;
    int m_error = 0;
    Clock::time_point m_nextTry{};
};

}  // namespace mylib
