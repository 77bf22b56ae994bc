#include "service/app/ConfigurationCheck.h"

#include "service/engine/IOEngine.h"
#include "service/engine/ServiceOptions.h"
#include "service/plugins/SDKManager.h"

#include "mylib/Config.h"
#include "mylib/myLogManager.h"
#include "mylib/myfunction.h"
#include "mylib/port.h"

#include <unistd.h>

#include <ostream>
#include <vector>

ConfigurationCheck::ConfigurationCheck(mylib::Config& config, SDKManager& plugins)
    : m_config(config), m_plugins(plugins) {}

void ConfigurationCheck::say(std::ostream& out, int level, const std::string& line) {
    // Every line, whatever the journal level: the check's whole report is
    // what the operator asked for.
    const std::string text = line + "\n";
    out << (m_journal ? myLogManager::echoText(text, level, true, 7) : text);
}

void ConfigurationCheck::problem(std::ostream& out, const std::string& line) {
    say(out, LLError, line);
    ++m_problems;
}

bool ConfigurationCheck::run(std::ostream& out) {
    m_journal = mylib::port::isJournalStream(STDOUT_FILENO);
    const std::string path = IOEngine::configPath();
    if (m_config.SetSource(path)) {
        say(out, LLInfo, "configuration file " + path);
    } else if (::access(path.c_str(), F_OK) == 0) {
        // The start reads no keys from it either.
        say(out, LLWarnings,
            "warning: configuration file " + path +
                " cannot be read or is empty: the built-in defaults apply");
    } else {
        say(out, LLInfo, "configuration file " + path + " is missing: the built-in defaults apply");
    }

    const ServiceOptions options = readServiceOptions(m_config);
    for (const std::string& error : options.startErrors()) {
        problem(out, error);
    }
    if (options.portError.empty() && options.listenAddressError.empty()) {
        say(out, LLInfo,
            "listen address = " + options.listenAddressText() +
                ", port = " + std::to_string(options.port));
    }
    std::vector<std::string> warnings = options.originWarnings;
    warnings.insert(warnings.end(), options.rwThreadCountErrors.begin(),
                    options.rwThreadCountErrors.end());
    if (!options.exposureWarning.empty()) {
        warnings.push_back(options.exposureWarning);
    }
    for (const std::string& warning : warnings) {
        say(out, LLWarnings, "warning: " + warning);
    }

    std::vector<SDKManager::ModuleCheck> modules;
    if (!m_plugins.checkModules(modules)) {
        say(out, LLWarnings,
            "warning: no plugins directory " + mylib::getWorkingDir(false) +
                "/plugins: no request would be served");
    }
    for (const SDKManager::ModuleCheck& module : modules) {
        if (module.problem.empty()) {
            say(out, LLInfo, "plug-in " + module.path + ": ok");
        } else {
            problem(out, "plug-in " + module.path + ": cannot be loaded: " + module.problem);
        }
    }

    if (m_problems == 0) {
        say(out, LLInfo, "configuration ok");
    } else {
        say(out, LLError,
            std::to_string(m_problems) + (m_problems == 1 ? " problem" : " problems") + " found");
    }
    out.flush();
    return m_problems == 0;
}
