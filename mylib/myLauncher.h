// The small framework that runs the service's one long-lived service object on
// a one-thread pool of its own, and stops it on request.
#pragma once

#include "mylib/Mutex.h"
#include "mylib/ThreadPool.h"

namespace mylib {

// A runnable service, driven by the launcher.
class IService {
public:
    // Prepares everything the service needs; 0 means success.
    virtual int onInit() = 0;
    // The main loop; returns when the service has been told to stop.
    virtual bool Run() = 0;
    // Asks the service to stop, so that Run returns.
    virtual int Stop() = 0;
    // Releases what onInit acquired.
    virtual int onUninit() = 0;

protected:
    ~IService() = default;
};

// Through this interface anybody asks the launcher to start or stop.
class IServiceNotify {
public:
    virtual bool onServiceStart() = 0;
    virtual bool onServiceStop() = 0;

protected:
    ~IServiceNotify() = default;
};

class Launcher : public IServiceNotify, public ThreadPool {
public:
    explicit Launcher(IService* p);
    ~Launcher() override;

    // Initialises the service and runs it on the launcher's pool thread. False
    // when the service failed to initialise or the thread could not be made
    // (the service is then stopped and uninitialised again): a failed start.
    bool onServiceStart() override;
    // Stops the service, the pool, and uninitialises the service. Always true.
    bool onServiceStop() override EXCLUDES(m_stopLock);
    // The task on the pool thread: runs the service's main loop.
    void runer();
    // Waits until every thread of the launcher's pool has ended.
    void join();

    IService* const service;

private:
    // Serialises concurrent stop requests (console and client at the same time),
    // so the service is uninitialised once, after it has stopped.
    Mutex m_stopLock;
};

}  // namespace mylib
