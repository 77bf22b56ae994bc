// Files and directories for the shell tests: private temporary directories, copies of the
// built application bundles, and the environment the applications run in.
#pragma once

#include "tests/support/TestFiles.h"

#include <filesystem>
#include <map>
#include <string>

namespace shelltest {

using qir_test::readFile;
using qir_test::TempDir;
using qir_test::writeFile;

// The built bundle of an application ("Morvane" or "tessro_console").
std::filesystem::path builtBundle(const std::string& app);
// A test UI bundle from the test sources (tests/shell/bundles/<name>).
std::filesystem::path testUiBundle(const std::string& name);

// Copies a bundle below `into`; returns the copy's path.
std::filesystem::path copyBundle(const std::filesystem::path& bundle,
                                 const std::filesystem::path& into);
// Replaces a bundle's UI bundle with the contents of `uiBundle`.
void replaceUiBundle(const std::filesystem::path& bundle, const std::filesystem::path& uiBundle);
// Rewrites the contentRect line of a bundle's main interface file.
void setInterfaceRect(const std::filesystem::path& bundle, int x, int y, int width, int height);

// Variables for an application run: the user's directories inside `home`, the window layer's
// and the engine's traces on, Qt's default message pattern.
std::map<std::string, std::string> appEnvironment(const std::filesystem::path& home);
// The same for Qt's offscreen platform with the software Qt Quick renderer.
std::map<std::string, std::string> offscreenEnvironment(const std::filesystem::path& home);

}  // namespace shelltest
