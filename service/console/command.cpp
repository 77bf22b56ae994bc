/*
 * Executes one console line: a header, the output of the matching command, then blank lines, all
 * under one hold of the output lock so that other holders cannot print in between. A line that
 * matches no command gets the header alone. Commands that start a program go through runProgram,
 * which settles earlier output first. Stopping the service comes last, after the lock is released.
 */
#include "service/console/command.h"

#include "service/session/CallRegistry.h"
#include "service/engine/IOEngine.h"
#include "service/plugins/HostedPlugins.h"

#include "mylib/myFormat.h"
#include "mylib/myStdCoutScopeGuard.h"
#include "mylib/myfunction.h"
#include "mylib/port.h"

#include <iostream>
#include <vector>

namespace {

// std::endl also flushes, so each line leaves the stream's buffer at once, ahead of any program
// started next.
void lineEnd() {
    std::cout << std::endl;
}

// Runs a program with its arguments as one argument vector (no shell parses
// them) and waits for it. False when it could not be started. What the
// console wrote before goes to the terminal first: the program may change the
// terminal's modes (reset does), and the console's text is on its way there
// through the service's output channel.
bool runProgram(const ConsoleTargets& targets, const std::vector<std::string>& argv) {
    // The callback is optional, and calling an empty std::function would throw.
    if (targets.settleOutput) {
        targets.settleOutput();
    }
    return mylib::port::spawnAndWait(argv).ran();
}

void openLogDir(const ConsoleTargets& targets) {
    const std::string dir = mylib::pathBesideExecutable("log/");
    // The second program is tried only when the first could not be started; a first one that ran
    // and failed does not lead to it.
    if (!runProgram(targets, {"nautilus", dir})) {
        runProgram(targets, {"xdg-open", dir});
    }
}

void flushStdout() {
    const std::ios_base::iostate bits = std::cout.rdstate();
    if (bits != std::ios_base::goodbit) {
        // The error bits are cleared before the flush, because a stream in a failed state ignores
        // output and flushing. The report goes to standard error, and std::dec puts that stream
        // back to decimal for later numbers.
        std::cout.clear();
        std::cerr << "Error in std::cout. Error flags: 0x" << std::hex << static_cast<int>(bits)
                  << std::dec << std::endl;
    }
    std::cout.flush();
}

}  // namespace

// The last line has no line break of its own; onCommand ends it.
std::string helpText() {
    return "help / h\t\t\t: Print help information.\r\n"
           "version / v\t\t: Show QIR Version.\r\n"
           "show modules / sms\t: Displays information about the currently loaded module.\r\n"
           "cls\t\t\t\t: Clear the current terminal content.\r\n"
           "flush\t\t\t\t: Refresh terminal buffer.\r\n"
           "logdir / ld\t\t: Open log folder.\r\n"
           "client count / cc\t: Display the number of clients.";
}

void onCommand(std::string line, const ConsoleTargets& targets) {
    {
        const mylib::StdoutLock output;
        lineEnd();
        lineEnd();
        std::cout << "======================================================";
        lineEnd();
        std::cout << "time = " << mylib::CurrentTimeString();
        lineEnd();
        std::cout << "command = " << line;
        lineEnd();
        std::cout << "==";
        lineEnd();

        if (line == "help" || line == "h") {
            std::cout << helpText();
            lineEnd();
        } else if (line == "version" || line == "v") {
            std::cout << "QIR Version:" << targets.version;
            lineEnd();
        } else if (line == "show modules" || line == "sms") {
            for (const std::string& module : targets.plugins.loadedModules()) {
                std::cout << module;
                lineEnd();
            }
        } else if (line == "cls") {
            runProgram(targets, {"reset"});
        } else if (line == "flush") {
            flushStdout();
        } else if (line == "logdir" || line == "ld") {
            openLogDir(targets);
        } else if (line == "calls") {
            // One time is taken for the whole list, so that the calls are all described against
            // the same moment.
            const auto now = CallRegistry::Clock::now();
            for (const CallRegistry::Call& call : targets.engine.calls().running()) {
                std::cout << CallRegistry::describe(call, now);
                lineEnd();
            }
        } else if (line == "client count" || line == "cc") {
            std::cout << mylib::format("There are currently %d connections in the queue",
                                       static_cast<unsigned long>(targets.engine.clientCount()));
            lineEnd();
        }

        lineEnd();
        lineEnd();
    }

    // Runs outside the block above, so the output lock is free while the service stops and other
    // threads can still print. The line has been echoed by then, and the caller still passes it to
    // the plug-ins afterwards.
    if (line == "stop" || line == "exit") {
        targets.stopService();
    }
}
