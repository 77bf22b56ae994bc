// The request server: listening socket, accept thread, worker pool and the
// queue of open sessions.
#pragma once

#include "mylib/myLauncher.h"
#include "mylib/ThreadPool.h"

#include <boost/shared_ptr.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>

#include <atomic>
#include <cstddef>
#include <deque>
#include <string>
#include <vector>

struct soap;
class Session;

class IOEngine : public mylib::IService {
public:
    IOEngine();
    ~IOEngine();
    IOEngine(const IOEngine&) = delete;
    IOEngine& operator=(const IOEngine&) = delete;

    int onInit() override;
    bool Run() override;
    int Stop() override;
    int onUninit() override;

    // Sessions in the queue, those being served included.
    size_t clientCount();
    void onAccept(struct soap* connection);
    void onDisconnect(Session* session);
    void Accept();
    void RWThread();

    // A client's stop request: carried out on a thread of its own, so that no
    // worker ever has to join itself.
    void requestStop();
    // Waits until a stop started by requestStop has finished.
    void waitStopRequest();
    // Whether a stop request from this connection's peer is honoured.
    bool stopAllowed(const struct soap* connection) const;

    // Hands a finished connection's context back for the next connection.
    void recycle(struct soap* connection);

    boost::thread acceptThread;
    boost::shared_ptr<mylib::ThreadPool> workers;
    struct soap* listener;
    std::atomic<bool> stopped;
    std::deque<boost::shared_ptr<Session>> sessions;
    boost::mutex sessionsLock;
    boost::condition_variable sessionsReady;

private:
    // A context for the connection just accepted on the listener: a prepared
    // one from the pool, or a fresh copy of the listener.
    struct soap* takeContext();
    void freeContexts();
    // Frees the listening context, which closes the listening socket.
    void freeListener();

    boost::mutex m_poolLock;
    std::vector<struct soap*> m_pool;

    boost::mutex m_stopLock;
    boost::thread m_stopper;

    bool m_remoteStop;
    unsigned long long m_maxBodyBytes;
    int m_maxJsonDepth;
};

// The fault text of a context: "Error <n> fault <code> [<subcode>]" and so on.
std::string getSoapError(struct soap* ctx);
// Writes getSoapError of the context to standard error and to the log.
void onSoapError(struct soap* ctx);

extern IOEngine g_IOEngine;
