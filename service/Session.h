// One accepted connection: reads its single HTTP/JSON request, dispatches it to
// the plug-ins and writes the answer or a JSON fault object, then closes.
#pragma once

#include <qir/plugin.h>

#include "mylib/DataLock.h"

#include <boost/shared_ptr.hpp>
#include <boost/thread/recursive_mutex.hpp>

#include <string>

struct soap;
class IOEngine;

class Session {
public:
    static boost::shared_ptr<Session> create(IOEngine* engine, struct soap* connection);

    Session(IOEngine* engine, struct soap* connection);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Serves the one request of the connection; called by a worker.
    void active();
    // Non-blocking try on serveLock; on success the lock moves into holder.
    bool trylock(mylib::DataLock<boost::recursive_mutex>& holder);
    // Closes and frees the connection, then leaves the engine's queue.
    void release();
    // Checks and dispatches a request; true when nothing more is to be sent.
    bool prase(value request);
    // Writes the fault object for the context's error; result of closing the socket.
    int sendfault(value request);
    // Writes v as a successful answer; true when it was written.
    bool send(value v);

    struct soap* connection;
    boost::recursive_mutex serveLock;
    IOEngine* engine;

    // The bytes of the answer being written, sent in one piece (see writeAnswer).
    std::string outBuffer;

private:
    // Writes a 200 answer carrying v; gSOAP's error code, 0 on success.
    int sendResult(value& v);
    // Starts an answer with the status, writes body (if any) and ends it, sending
    // status line, headers and body with one write; gSOAP's error code.
    int writeAnswer(int status, const value* body);
};
