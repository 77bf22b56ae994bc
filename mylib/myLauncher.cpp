/*
 * Runs one service on a single pool thread: starting initialises it and queues its Run, stopping
 * ends it, joins the thread and uninitialises it.
 */
#include "mylib/myLauncher.h"

#include "mylib/MutexLock.h"
#include "mylib/myLogManager.h"

#include <cassert>
#include <exception>
#include <string>

namespace mylib {

Launcher::Launcher(IService* p) : service(p) {
    assert(p != nullptr);
}

Launcher::~Launcher() = default;

bool Launcher::onServiceStart() {
    if (getState() == Running) {
        g_Log.Log(LLError, "", "Error, Launcher already running...");
        return false;
    }
    if (service == nullptr) {
        return false;
    }
    if (service->onInit() != 0) {
        return false;
    }
    // If thread creation throws, the state has not become Running, so undoing onInit here leaves a
    // later start possible.
    try {
        start(1);
    } catch (const std::exception& e) {
        g_Log.Log(LLError, "", std::string("Error, Launcher cannot start its thread: ") + e.what());
        service->Stop();
        service->onUninit();
        return false;
    }
    async(&Launcher::runer, this);
    return true;
}

void Launcher::runer() {
    if (service == nullptr) {
        return;
    }
    try {
        service->Run();
    } catch (...) {
        g_Log.Log(LLError, "", "MainThread IO Exception...");
    }
}

bool Launcher::onServiceStop() {
    MutexLock lock(m_stopLock);
    if (service != nullptr) {
        service->Stop();
    }
    // On a Running pool this joins the worker, so Run must return first; hence Stop precedes this
    // call and onUninit follows it.
    ThreadPool::stop();
    if (service != nullptr) {
        service->onUninit();
    }
    return true;
}

void Launcher::join() {
    ThreadPool::join();
}

}  // namespace mylib
