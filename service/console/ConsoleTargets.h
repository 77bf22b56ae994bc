// What the operator console acts on. Built by whoever builds the console, from
// objects that outlive it; read by the console thread only.
#pragma once

#include <functional>
#include <string>

class IOEngine;
class HostedPlugins;

struct ConsoleTargets {
    // Printed by "version".
    std::string version;
    // Gets every accepted line as a "command" message; listed by "show modules".
    HostedPlugins& plugins;
    // Counted by "client count".
    IOEngine& engine;
    // Called by "stop" and "exit": stops the whole service.
    std::function<void()> stopService;
    // Called, with the standard-output lock held, before a command starts a
    // program that works on the terminal ("cls", "logdir"): lets what the
    // console wrote before reach the terminal first, within a bound. May be
    // empty.
    std::function<void()> settleOutput;
};
