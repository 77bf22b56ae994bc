// A plug-in that calls exit() or quick_exit() while the service runs ends
// the process at once, and says so: the exit handlers and static destructors
// that would run beside the service's threads (and deadlock or crash them)
// do not run. One LLCritical line names the status and, when it happened in
// a plug-in call, the call; the log is written out, and the process ends with
// status 1 within a second.
#pragma once

class ExitTrap {
public:
    // Registers the trap before every exit handler registered so far (a
    // plug-in's own included); again after the plug-ins are loaded. Main thread.
    static void arm();
    // The service's own end: from now on exit() runs as usual. Main thread,
    // just before main returns.
    static void disarm();
};
