#include "mylib/CmdLine.h"

namespace mylib {

void CCmdLine::init(int argc, char** argv) {
    // A null vector or a null entry ends the list: there is nothing to copy.
    for (int i = 0; argv != nullptr && i < argc && argv[i] != nullptr; ++i) {
        args.emplace_back(argv[i]);
    }
    initialized = true;
}

std::string CCmdLine::getExePath() {
    return args.empty() ? std::string() : args.front();
}

bool CCmdLine::cmdHas(std::string name, std::string alias) {
    if (!initialized || (name.empty() && alias.empty())) {
        return false;
    }
    for (const std::string& arg : args) {
        if ((!name.empty() && arg == name) || (!alias.empty() && arg == alias)) {
            return true;
        }
    }
    return false;
}

}  // namespace mylib
