// The application object, its delegate and the main entry that runs an application bundle.
#pragma once

namespace qirkit {

class NSApplication;
class NSWindow;

class NSApplicationDelegate {
public:
    NSApplicationDelegate();
    virtual ~NSApplicationDelegate();
    NSApplicationDelegate(const NSApplicationDelegate&) = delete;
    NSApplicationDelegate& operator=(const NSApplicationDelegate&) = delete;

    virtual void applicationWillFinishLaunching(NSApplication* sender);
    virtual void applicationDidFinishLaunching(NSApplication* sender);
    // Asked when the last visible window has closed; true ends the application.
    virtual bool applicationShouldTerminateAfterLastWindowClosed(NSApplication* sender);
    virtual void applicationWillTerminate(NSApplication* sender);
};

// One per process at a time, made over an existing QApplication.
class NSApplication {
public:
    NSApplication();
    ~NSApplication();
    NSApplication(const NSApplication&) = delete;
    NSApplication& operator=(const NSApplication&) = delete;

    // The current application object, or null.
    static NSApplication* shared();

    // The delegate is not owned.
    void setDelegate(NSApplicationDelegate* delegate) { m_delegate = delegate; }
    NSApplicationDelegate* delegate() const { return m_delegate; }

    // Runs the main loop until terminate(); tells the delegate the application will terminate
    // and returns the exit status (0).
    int run();
    // Ends run() (at once if it is running, else as soon as it starts).
    void terminate();
    bool isRunning() const { return m_running; }
    bool isTerminating() const { return m_terminating; }

    // Told by a window that has closed.
    void windowDidClose(NSWindow* window);

private:
    NSApplicationDelegate* m_delegate = nullptr;
    bool m_running = false;
    bool m_terminating = false;
};

// Runs the application of the bundle that holds the executable: reads the bundle's Info.ini,
// loads its main interface file, makes the delegate and the main window of the classes the
// file names, wakes the window, shows it and runs the main loop until the application ends.
// Does not return: the process exits with the application's status (0 after a normal end, 1
// when the bundle cannot be loaded).
int NSApplicationMain(int argc, char* argv[]);

}  // namespace qirkit
