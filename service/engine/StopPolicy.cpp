#include "service/engine/StopPolicy.h"

#include "mylib/MutexLock.h"
#include "mylib/myLogManager.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdsoap2.h>

StopPolicy::StopPolicy(std::function<void()> stopService, mylib::Clock& clock)
    : m_stopService(std::move(stopService)), m_clock(clock) {}

StopPolicy::~StopPolicy() {
    waitRequested();
}

void StopPolicy::configure(bool remoteStop, int graceSeconds) {
    m_remoteStop = remoteStop;
    m_graceSeconds = graceSeconds;
    m_graceEnd.store(0);  // a new run's stop has its own grace
}

bool StopPolicy::allowed(const struct soap* connection) const {
    if (m_remoteStop) {
        return true;
    }
    const struct sockaddr* peer = &connection->peer.addr;
    if (peer->sa_family == AF_INET) {
        const uint32_t addr = ntohl(connection->peer.in.sin_addr.s_addr);
        return (addr >> 24) == 127;
    }
    if (peer->sa_family == AF_INET6) {
        const struct sockaddr_in6* in6 =
            reinterpret_cast<const struct sockaddr_in6*>(&connection->peer.storage);
        if (IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr)) {
            return true;
        }
        if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
            return in6->sin6_addr.s6_addr[12] == 127;
        }
    }
    return false;
}

void StopPolicy::request() {
    mylib::MutexLock lock(m_lock);
    // A finished stop stays joinable until joined, so repeated requests start nothing.
    if (m_stopper.joinable()) {
        return;
    }
    m_stopper = boost::thread([this] {
        try {
            m_stopService();
        } catch (...) {
            g_Log.Log(LLError, "", "stop request exception...");
        }
    });
}

void StopPolicy::waitRequested() {
    boost::thread stopper;
    {
        mylib::MutexLock lock(m_lock);
        stopper.swap(m_stopper);
    }
    if (stopper.joinable()) {
        // Joined without m_lock, so a concurrent request need not block until the stop ends.
        stopper.join();
    }
}

mylib::Clock::TimePoint StopPolicy::beginGrace() {
    const auto end = m_clock.now() + std::chrono::seconds(m_graceSeconds);
    mylib::Clock::Duration::rep none = 0;
    m_graceEnd.compare_exchange_strong(none, end.time_since_epoch().count());
    return mylib::Clock::TimePoint(mylib::Clock::Duration(m_graceEnd.load()));
}

bool StopPolicy::graceOver() const {
    const auto end = m_graceEnd.load();
    return end != 0 && m_clock.now().time_since_epoch().count() >= end;
}
