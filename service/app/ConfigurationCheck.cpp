#include "service/app/ConfigurationCheck.h"

#include "service/engine/IOEngine.h"
#include "service/engine/ServiceOptions.h"
#include "service/plugins/SDKManager.h"

#include "mylib/Config.h"
#include "mylib/myfunction.h"

#include <unistd.h>

#include <ostream>
#include <vector>

ConfigurationCheck::ConfigurationCheck(mylib::Config& config, SDKManager& plugins)
    : m_config(config), m_plugins(plugins) {}

void ConfigurationCheck::problem(std::ostream& out, const std::string& line) {
    out << line << "\n";
    ++m_problems;
}

bool ConfigurationCheck::run(std::ostream& out) {
    const std::string path = IOEngine::configPath();
    if (m_config.SetSource(path)) {
        out << "configuration file " << path << "\n";
    } else if (::access(path.c_str(), F_OK) == 0) {
        // The start reads no keys from it either.
        out << "warning: configuration file " << path
            << " cannot be read or is empty: the built-in defaults apply\n";
    } else {
        out << "configuration file " << path << " is missing: the built-in defaults apply\n";
    }

    const ServiceOptions options = readServiceOptions(m_config);
    for (const std::string& error : options.startErrors()) {
        problem(out, error);
    }
    if (options.portError.empty() && options.listenAddressError.empty()) {
        out << "listen address = " << options.listenAddressText() << ", port = " << options.port
            << "\n";
    }
    std::vector<std::string> warnings = options.originWarnings;
    warnings.insert(warnings.end(), options.rwThreadCountErrors.begin(),
                    options.rwThreadCountErrors.end());
    if (!options.exposureWarning.empty()) {
        warnings.push_back(options.exposureWarning);
    }
    for (const std::string& warning : warnings) {
        out << "warning: " << warning << "\n";
    }

    std::vector<SDKManager::ModuleCheck> modules;
    if (!m_plugins.checkModules(modules)) {
        out << "warning: no plugins directory " << mylib::getWorkingDir(false)
            << "/plugins: no request would be served\n";
    }
    for (const SDKManager::ModuleCheck& module : modules) {
        if (module.problem.empty()) {
            out << "plug-in " << module.path << ": ok\n";
        } else {
            problem(out, "plug-in " + module.path + ": cannot be loaded: " + module.problem);
        }
    }

    if (m_problems == 0) {
        out << "configuration ok\n";
    } else {
        out << m_problems << (m_problems == 1 ? " problem" : " problems") << " found\n";
    }
    out.flush();
    return m_problems == 0;
}
