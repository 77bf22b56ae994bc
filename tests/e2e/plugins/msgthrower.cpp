// Test plug-in for the service's own messages ("init", "command", "deinit"):
// throws std::runtime_error("msgthrower plug-in: <funcname>") for the message
// named by the environment variable QIR_E2E_THROW_ON, sleeps
// QIR_E2E_INIT_SLEEP_MS milliseconds on "init" and QIR_E2E_COMMAND_SLEEP_MS
// milliseconds on "command" (after it has written "command begins" to
// standard output) when they are set. Every message is passed on.
#include <qir/plugin.h>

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
    const char* commandMs = std::getenv("QIR_E2E_COMMAND_SLEEP_MS");
    if (commandMs && funcname == "command") {
        std::printf("command begins\n");
        std::fflush(stdout);
        std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(commandMs)));
    }
    const char* throwOn = std::getenv("QIR_E2E_THROW_ON");
    if (throwOn && funcname == throwOn)
        throw std::runtime_error("msgthrower plug-in: " + funcname);
    return 1;
}
