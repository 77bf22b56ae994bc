#include "PluginPath.h"

#include <sys/stat.h>

namespace qirplugin {

std::string pluginPathProblem(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        return "no such file: " + path;
    }
    if (!S_ISREG(st.st_mode)) {
        return "not a regular file: " + path;
    }
    const size_t slash = path.find_last_of('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const size_t dot = name.find_last_of('.');
    const std::string ext = dot == std::string::npos ? std::string() : name.substr(dot);
    if (name.compare(0, 3, "lib") != 0 ||
        (ext != ".so" && ext.find("dylib") == std::string::npos)) {
        return "the service loads only files named lib<name>.so or lib<name>.dylib: " + path;
    }
    return std::string();
}

std::string loaderPath(const std::string& path) {
    return path.find('/') == std::string::npos ? "./" + path : path;
}

}  // namespace qirplugin
