// One accepted connection: reads its single HTTP/JSON request, dispatches it to
// the plug-ins and writes the answer or a JSON fault object, then closes.
#pragma once

#include <qir/plugin.h>

#include "SessionHost.h"

#include <boost/chrono.hpp>

#include <string>

struct soap;

class Session {
public:
    typedef boost::chrono::steady_clock Clock;

    // host may be null: the connection is then freed after its answer, stop
    // requests are refused and requests go to the service's plug-in manager.
    // The time logged for the request runs from `since` (the connection's
    // acceptance, when the engine knows it).
    Session(SessionHost* host, struct soap* connection, Clock::time_point since = Clock::now());
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Serves the one request of the connection, on the calling thread.
    void active();
    // Closes the connection and gives its context back to the host.
    void release();
    // Checks and dispatches a request; true when nothing more is to be sent.
    bool prase(value request);
    // Writes the fault object for the context's error; result of closing the socket.
    int sendfault(value request);
    // Writes v as a successful answer; true when it was written.
    bool send(value v);

    struct soap* connection;
    SessionHost* engine;

    // The bytes of the answer being written, sent in one piece (see writeAnswer).
    std::string outBuffer;

private:
    // Writes a 200 answer carrying v; gSOAP's error code, 0 on success.
    int sendResult(value& v);
    // Starts an answer with the status, writes body (if any) and ends it, sending
    // status line, headers and body with one write; gSOAP's error code.
    int writeAnswer(int status, const value* body);

    Clock::time_point m_since;
};

// The fault text of a context: "Error <n> fault <code> [<subcode>]" and so on.
std::string getSoapError(struct soap* ctx);
// Writes getSoapError of the context to standard error and to the log.
void onSoapError(struct soap* ctx);
