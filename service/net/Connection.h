// One connection the service holds, from its acceptance until it is closed:
// its request (socket, peer, the bytes received and the framing verdict on
// them, see GatheredRequest), its deadlines and its slot in the connection
// count. Destroying it closes the socket (unless a session took it over) and
// then gives the slot back, whoever destroys it and wherever: nothing else
// lowers the count.
//
// Threads: owned by one thread at a time (the gatherer, the ready queue, the
// worker that serves it), as the unique_ptr that holds it is handed on.
#pragma once

#include "service/net/ConnectionCount.h"
#include "service/net/GatheredRequest.h"

#include "mylib/Clock.h"

#include <sys/socket.h>

class Connection {
public:
    // slot: its place in the count (empty: counted nowhere). deadline: when
    // its request must have arrived, its acceptance plus the time-out.
    Connection(int socket, const struct sockaddr_storage& peer, socklen_t peerLength,
               ConnectionCount::Slot slot = ConnectionCount::Slot(),
               mylib::Clock::TimePoint deadline = mylib::Clock::TimePoint::max())
        : m_slot(std::move(slot)), m_request(socket, peer, peerLength), m_deadline(deadline) {}
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    GatheredRequest& request() { return m_request; }
    const GatheredRequest& request() const { return m_request; }

    // When its input ends as at its time-out unless its request is complete;
    // a stop's drain may bring it forward, never back.
    mylib::Clock::TimePoint deadline() const { return m_deadline; }
    void bringForward(mylib::Clock::TimePoint deadline) {
        if (deadline < m_deadline) {
            m_deadline = deadline;
        }
    }

    // How long the complete request may wait for a worker: set when it is queued.
    void waitUntil(mylib::Clock::TimePoint deadline) { m_waitDeadline = deadline; }
    mylib::Clock::TimePoint waitDeadline() const { return m_waitDeadline; }

private:
    // Declared first, so that it is given back after the socket is closed.
    ConnectionCount::Slot m_slot;
    GatheredRequest m_request;
    mylib::Clock::TimePoint m_deadline;
    mylib::Clock::TimePoint m_waitDeadline = mylib::Clock::TimePoint::max();
};
