// Test plug-in for the service's own messages ("init", "command", "deinit"):
// throws std::runtime_error("msgthrower plug-in: <funcname>") for the message
// named by the environment variable QIR_E2E_THROW_ON, and sleeps
// QIR_E2E_INIT_SLEEP_MS milliseconds on "init" when that is set. With
// QIR_E2E_COMMAND_HOLD naming a FIFO, a "command" writes "command begins" to
// standard output and is then held until the test has opened the FIFO for
// writing and closed it again (for ever if it never does). Every message is
// passed on.
#include <qir/plugin.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>

extern "C" int metaCall(value request, value* result) {
    if (result)
        return 1;
    const value& req = request;
    const std::string funcname = req["funcname"];
    const char* sleepMs = std::getenv("QIR_E2E_INIT_SLEEP_MS");
    if (sleepMs && funcname == "init")
        std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(sleepMs)));
    const char* hold = std::getenv("QIR_E2E_COMMAND_HOLD");
    if (hold && funcname == "command") {
        std::printf("command begins\n");
        std::fflush(stdout);
        // The open returns once the test opens the other end; the read ends
        // when it closes it.
        const int fd = ::open(hold, O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            char byte;
            while (::read(fd, &byte, 1) > 0) {
            }
            ::close(fd);
        }
    }
    const char* throwOn = std::getenv("QIR_E2E_THROW_ON");
    if (throwOn && funcname == throwOn)
        throw std::runtime_error("msgthrower plug-in: " + funcname);
    return 1;
}
