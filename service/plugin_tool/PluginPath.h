// The library paths qir-plugin is given, checked against what the service's
// loader opens.
#pragma once

#include <string>

namespace qirplugin {

// Why the service would not open this file as a plug-in ("" when it would):
// it must exist and be named lib<name>.so (or lib<name>.dylib).
std::string pluginPathProblem(const std::string& path);

// The path as the loader must get it: a bare file name is taken from the
// current directory (the loader would look in the plugins directory).
std::string loaderPath(const std::string& path);

}  // namespace qirplugin
