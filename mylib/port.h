// The platform layer: everything that differs between Linux and macOS lives
// behind these functions (port_posix.cpp), so no other file needs an #ifdef.
#pragma once

#include <string>

namespace mylib {
namespace port {

// The running executable's full path, of any length; empty when the system
// cannot tell. Linux reads /proc/self/exe, macOS asks _NSGetExecutablePath.
std::string executablePath();

// The kernel's id of the calling thread (gettid on Linux,
// pthread_threadid_np on macOS).
long threadId();

// Whether a file with this extension (dot included, as extractionFileExt gives
// it) is a plug-in library: one whose extension contains "dylib", and on Linux
// also exactly ".so".
bool isPluginLibraryExtension(const std::string& ext);

}  // namespace port
}  // namespace mylib
