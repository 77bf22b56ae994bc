// The program's command line, kept as given for later option queries.
#pragma once

#include <string>
#include <vector>

namespace mylib {

class CCmdLine {
public:
    // Appends argv[0] .. argv[argc - 1] to args, in order, and marks the line kept.
    void init(int argc, char** argv);
    // The program path exactly as received (the first argument), or "".
    std::string getExePath();
    // Whether any argument, the program path included, equals name or alias
    // (whole strings, case-sensitive); an empty name or alias matches nothing.
    bool cmdHas(std::string name, std::string alias);

    bool initialized = false;
    std::vector<std::string> args;
};

}  // namespace mylib
