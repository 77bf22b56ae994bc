// Where a worker hands a connection whose request has not arrived in full
// (after its hold, or at a stop): to the gathering loops, which read the rest
// and queue it complete. Implemented by the Server over its gatherers.
//
// Threads: handOff on any worker, by many at once, until the stop's drain.
#pragma once

#include <memory>

class Connection;
class RequestScanner;

class ConnectionHandoff {
public:
    // Takes the connection over with the scanner that has read what arrived
    // of its request; its time-out stays the connection's deadline.
    virtual void handOff(std::unique_ptr<Connection> connection, const RequestScanner& scanner) = 0;

protected:
    ~ConnectionHandoff() = default;
};
