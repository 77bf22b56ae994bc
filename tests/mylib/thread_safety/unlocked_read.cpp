// Compiled (never linked) by the thread-safety probes of the clang build: with
// QIR_PROBE_LOCKED it must compile cleanly, without it the analysis must
// reject the read of a guarded member made without its mutex.
#include "mylib/Mutex.h"
#include "mylib/MutexLock.h"

class Counter {
public:
    int get() {
#ifdef QIR_PROBE_LOCKED
        mylib::MutexLock lock(m_mutex);
#endif
        return m_value;
    }

private:
    mylib::Mutex m_mutex;
    int m_value GUARDED_BY(m_mutex) = 0;
};

int probe() {
    Counter c;
    return c.get();
}
