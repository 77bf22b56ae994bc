#include "service/net/Acceptor.h"

#include "mylib/myFormat.h"
#include "mylib/myLogManager.h"
#include "mylib/port.h"

#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

Acceptor::Acceptor(const ConnectionLimits& limits, ConnectionCount& count)
    : m_limits(limits), m_count(count) {}

Acceptor::Accepted Acceptor::acceptOne(Taker taker) {
    Accepted taken;
    struct sockaddr_storage peer;
    socklen_t length = sizeof(peer);
    const int fd = mylib::port::acceptNonBlocking(m_limits.listenSocket, &peer, &length);
    if (fd < 0) {
        taken.error = errno;
        if (taken.error == EAGAIN || taken.error == EWOULDBLOCK) {
            taken.outcome = Accepted::Empty;
        } else if (taken.error == EINTR || taken.error == ECONNABORTED) {
            taken.outcome = Accepted::Retry;
        } else {
            taken.outcome = Accepted::Failed;
            taken.resumeAt =
                m_limits.clock->now() + std::chrono::milliseconds(m_limits.acceptPauseMilliseconds);
            m_lastAcceptError.store(taken.error);
            m_acceptErrors.fetch_add(1);
            m_failures.fetch_add(1, std::memory_order_relaxed);
            reportSoon();
        }
        return taken;
    }
    if (taker == ByWorker) {
        m_workerAccepts.fetch_add(1, std::memory_order_relaxed);
    }
    ConnectionCount::Slot slot = m_count.tryHold(m_limits.maxConnections);
    if (!slot) {
        mylib::port::closeDescriptor(fd);
        taken.outcome = Accepted::Refused;
        m_refused.fetch_add(1);
        m_refusals.fetch_add(1, std::memory_order_relaxed);
        reportSoon();
        return taken;
    }
    taken.outcome = Accepted::Admitted;
    taken.at = m_limits.clock->now();
    taken.connection.reset(
        new Connection(fd, peer, length, std::move(slot),
                       taken.at + std::chrono::seconds(m_limits.timeoutSeconds)));
    return taken;
}

void Acceptor::reportSoon() {
    Reporter* const reporter = m_reporter.load();
    if (reporter == nullptr || m_reportArmed.exchange(true)) {
        return;  // a report is due within the second already
    }
    reporter->reportSoon();
}

void Acceptor::report() {
    // Cleared first: what is counted after the exchanges below asks again.
    m_reportArmed.store(false);
    const size_t refused = m_refused.exchange(0);
    if (refused > 0) {
        g_Log.Log(LLWarnings, "",
                  mylib::format("max_connections = %d reached: %d new connections closed",
                                static_cast<unsigned long long>(m_limits.maxConnections),
                                static_cast<unsigned long long>(refused)));
    }
    const size_t acceptErrors = m_acceptErrors.exchange(0);
    if (acceptErrors > 0) {
        g_Log.Log(LLError, "",
                  mylib::format("accept failed %d times: %s",
                                static_cast<unsigned long long>(acceptErrors),
                                std::string(std::strerror(m_lastAcceptError.load()))));
    }
}
