/*
 * Puts a channel in front of each standard descriptor and hands the output's one to the log. The
 * two pointers are the whole state: start fills them and the other functions read them without a
 * lock. A null pointer means that output was left alone, so it is skipped or the plain descriptor
 * is used.
 */
#include "service/app/StandardStreams.h"

#include "mylib/StdoutChannel.h"
#include "mylib/myFormat.h"
#include "mylib/myLogManager.h"

#include <unistd.h>

namespace {

// Made once and kept for the rest of the process: their threads may still
// wait on a real output that never drains when the process ends.
mylib::StdoutChannel* s_output = nullptr;
mylib::StdoutChannel* s_error = nullptr;

mylib::StdoutChannel* startChannel(int descriptor, const char* name) {
    mylib::StdoutChannel* channel = new mylib::StdoutChannel();
    const std::string what = name;
    // The callback holds its own copy of the name, because it can run long after this function has
    // returned.
    if (!channel->start(descriptor, [what](uint64_t dropped) {
            g_Log.Log(LLWarnings, "",
                      mylib::format("%d console lines dropped: %s did not drain",
                                    static_cast<unsigned long long>(dropped), what));
        })) {
        delete channel;
        return nullptr;
    }
    return channel;
}

}  // namespace

void StandardStreams::start() {
    if (s_output != nullptr) {
        return;
    }
    s_output = startChannel(STDOUT_FILENO, "standard output");
    s_error = startChannel(STDERR_FILENO, "standard error");
    if (s_output != nullptr) {
        g_Log.setConsole(s_output);
    }
}

void StandardStreams::finish(std::chrono::milliseconds limit) {
    // One deadline covers both channels: with a limit of 1000 ms, if standard output takes 700,
    // standard error gets about 300. Once the time is used up, the wait is zero, not negative.
    const auto until = std::chrono::steady_clock::now() + limit;
    for (mylib::StdoutChannel* channel : {s_output, s_error}) {
        if (channel != nullptr) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            channel->finish(std::max(left, std::chrono::milliseconds(0)));
        }
    }
}

void StandardStreams::flushOutput(std::chrono::milliseconds limit) {
    if (s_output != nullptr) {
        s_output->flush(limit);
    }
}

int StandardStreams::realOutput() {
    return s_output != nullptr ? s_output->realDescriptor() : STDOUT_FILENO;
}
