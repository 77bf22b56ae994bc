// Test plug-in for the service's own messages ("init", "command", "deinit"):
// throws std::runtime_error("msgthrower plug-in: <funcname>") for the message
// named by the environment variable QIR_E2E_THROW_ON, and sleeps
// QIR_E2E_INIT_SLEEP_MS milliseconds on "init" when that is set. Every
// message is passed on.
#include <qir/plugin.h>

#include <chrono>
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
    const char* throwOn = std::getenv("QIR_E2E_THROW_ON");
    if (throwOn && funcname == throwOn)
        throw std::runtime_error("msgthrower plug-in: " + funcname);
    return 1;
}
