/*
 * Sizes the worker pool from the machine's hardware threads and can run a single job on the
 * caller's thread.
 */
#include "service/app/CTaskManager.h"

#include <boost/thread/thread.hpp>

CTaskManager::CTaskManager() : m_busy(false) {}

unsigned long CTaskManager::defaultThreadCount(unsigned int hardwareThreads) {
    // 8 gives 4 and 3 gives 1; so does 0, which Boost reports for an unknown count.
    return hardwareThreads >= 2 ? hardwareThreads / 2 : 1;
}

void CTaskManager::start() {
    startFor(boost::thread::hardware_concurrency());
}

void CTaskManager::startFor(unsigned int hardwareThreads) {
    if (getState() == mylib::Running) {
        return;
    }
    start(defaultThreadCount(hardwareThreads));
}

void CTaskManager::stop() {
    mylib::ThreadPool::stop();
}

void CTaskManager::packjob(boost::function<void()> job) {
    m_busy = true;
    job();
    m_busy = false;
}
