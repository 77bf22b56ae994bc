// The configuration check (QIR -t): QIRConfig.ini read as the start reads it
// and every plug-in library below plugins/ loaded and closed again, without
// binding the port, writing the log or sending any plug-in a message.
#pragma once

#include <iosfwd>
#include <string>

class SDKManager;
namespace mylib {
class Config;
}

class ConfigurationCheck {
public:
    // config: the empty store the check reads QIRConfig.ini into; plugins:
    // the manager that opens the libraries. Both outlive the check.
    ConfigurationCheck(mylib::Config& config, SDKManager& plugins);

    // Prints one line per finding to out, then "configuration ok" or the
    // number of problems; true when nothing would fail the start or leave a
    // plug-in out. When standard output is the journal (the unit's
    // ExecStartPre), each line carries the syslog priority of its kind, as
    // the log's echo does. Called once, on the main thread, before anything
    // else runs.
    bool run(std::ostream& out);

private:
    // One finding of a log level's kind (LLInfo, LLWarnings, LLError).
    void say(std::ostream& out, int level, const std::string& line);
    void problem(std::ostream& out, const std::string& line);

    mylib::Config& m_config;
    SDKManager& m_plugins;
    int m_problems = 0;
    bool m_journal = false;
};
