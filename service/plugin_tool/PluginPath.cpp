/*
 * Screens a library path before the plug-in manager gets it and shapes it for the loader; an empty
 * problem text means the path will do.
 */
#include "service/plugin_tool/PluginPath.h"

#include "mylib/myfunction.h"
#include "mylib/port.h"

#include <sys/stat.h>

namespace qirplugin {

std::string pluginPathProblem(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        return "no such file: " + path;
    }
    // stat follows symbolic links, so a link to a library passes.
    if (!S_ISREG(st.st_mode)) {
        return "not a regular file: " + path;
    }
    // The names the service's plug-in discovery takes.
    if (mylib::extractionFileName(path, false).compare(0, 3, "lib") != 0 ||
        !mylib::port::isPluginLibraryExtension(mylib::extractionFileExt(path))) {
        return "the service loads only files named lib<name>.so or lib<name>.dylib: " + path;
    }
    return std::string();
}

std::string loaderPath(const std::string& path) {
    // "libx.so" becomes "./libx.so"; "out/libx.so" stays as it is.
    return path.find('/') == std::string::npos ? "./" + path : path;
}

}  // namespace qirplugin
