#include "mylib/myLogLoss.h"

#include "mylib/myfunction.h"

namespace mylib {

bool myLogLoss::attemptFailed(uint64_t count, int error, Clock::time_point now) {
    const bool starts = !m_failing;
    if (starts) {
        // The reason reported is the one that started the loss; later attempts
        // usually fail the same way, and the first one is what stderr showed.
        m_failing = true;
        m_error = error;
    }
    m_count += count;
    m_nextTry = now + kRetryInterval;
    return starts;
}

void myLogLoss::recovered() {
    m_failing = false;
    m_count = 0;
    m_error = 0;
}

std::string myLogLoss::report() const {
    return std::to_string(m_count) + " log lines lost (" +
           getErrorMessage(static_cast<unsigned int>(m_error)) + ")";
}

}  // namespace mylib
