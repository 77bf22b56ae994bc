// The plug-in host process: the same program started by the service with a
// private argument vector, which loads the plug-ins as the service would
// (directory walk, order, "init", log lines), serves the calls the service
// sends on its slots (a serving thread per slot, started when the service
// opens the slot over the channel), and ends after "deinit" or when the
// service is gone. Its log lines travel to the service over the channel; its
// standard output and error are pipes the service drains.
#pragma once

#include <string>

class SDKManager;

class PluginHostServer {
public:
    // The argument that selects the host: argv is {program, kArgument,
    // <calling threads>} (the most slots the service opens), with the channel
    // on descriptor kChannelFd and the pipe for the crash trail's line on
    // kTrailFd.
    static constexpr const char* kArgument = "--qir-plugin-host";
    static constexpr int kChannelFd = 3;
    static constexpr int kTrailFd = 4;

    // Whether this process was started as a plug-in host.
    static bool isInvocation(int argc, char** argv);
    // The host's whole life, on the main thread; the process's exit status.
    static int run(SDKManager& plugins, int argc, char** argv);
};
