// What whoever accepts connections on the listening socket (a gathering loop
// or a worker) applies to each of them alike. The engine's values are in
// ServiceOptions.
#pragma once

#include "mylib/Clock.h"

#include <cstddef>

class CallerCheck;

struct ConnectionLimits {
    int listenSocket = -1;      // bound and listening; not owned
    size_t maxConnections = 0;  // connections held at most (gathered or served)
    unsigned long long maxBodyBytes = 0;
    int timeoutSeconds = 0;           // from acceptance to the complete request
    size_t readTurnBytes = 0;         // bytes read from one connection per turn
    int acceptPauseMilliseconds = 0;  // accepting pauses after an accept error
    // Judges each request's sender once its header block is complete; null
    // for none. Not owned; outlives the connections.
    const CallerCheck* callerCheck = nullptr;
    // What the time-out and the pause are measured on; not owned. Tests give
    // one they move themselves.
    mylib::Clock* clock = &mylib::Clock::steady();
};
