#include "mylib/myLibraryLoader.h"

#include "mylib/myLogManager.h"
#include "mylib/myfunction.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace mylib {

void* os_dlopen(std::string directory, std::string name, std::string& error) {
    std::replace(directory.begin(), directory.end(), '\\', '/');
    std::replace(name.begin(), name.end(), '\\', '/');

    std::string pathPart = extractionPath(name, true);
    std::string filePart = extractionFileName(name, false);
    if (pathPart == filePart) {
        pathPart.clear();  // no directory part in the name
    }
    if (filePart.compare(0, 3, "lib") != 0) {
        filePart.insert(0, "lib");
    }
    if (filePart.find(".so") == std::string::npos && filePart.find(".dylib") == std::string::npos) {
        filePart += ".dylib";
    }
    const std::string fullPath = (pathPart.empty() ? directory : pathPart) + "/" + filePart;

    if (!IsFileExist(fullPath)) {
        return nullptr;
    }
    // Only a regular file (after following links) can be a library; opening
    // anything else could block (a FIFO waits for a writer) or fail obscurely.
    struct stat st;
    if (::stat(fullPath.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        error = "not a regular file";
        LogLLCriticalF("load library failed! (%s): %s (%ll)", fullPath, error, 0LL);
        return nullptr;
    }
    // Cleared first, so that a number read after a failure was set by this open.
    errno = 0;
    dlerror();
    // Immediate binding: a library referring to a symbol nothing defines is
    // refused here instead of ending the process at its first call.
    void* handle = dlopen(fullPath.c_str(), RTLD_NOW);
    if (handle == nullptr) {
        const long code = getLastErrorCode();
        // The dynamic loader's own text names the real reason (missing symbol,
        // dependency, wrong format); errno's message is only the fallback.
        const char* loaderMessage = dlerror();
        error = loaderMessage != nullptr ? std::string(loaderMessage) : getLastErrorMessage();
        LogLLCriticalF("load library failed! (%s): %s (%ll)", fullPath, error, code);
        return nullptr;
    }
    return handle;
}

void* os_dlsym(void* handle, std::string symbol) {
    if (handle == nullptr) {
        return nullptr;
    }
    return dlsym(handle, symbol.c_str());
}

bool os_dlsameobject(const void* a, const void* b) {
    Dl_info first;
    Dl_info second;
    return a != nullptr && b != nullptr && dladdr(a, &first) != 0 && dladdr(b, &second) != 0 &&
           first.dli_fbase == second.dli_fbase;
}

void os_dlclose(void* handle) {
    if (handle != nullptr) {
        dlclose(handle);
    }
}

bool os_dladdpath(std::string /*directory*/) {
    return true;
}

myLibraryLoader::myLibraryLoader() : handle(nullptr), loaded(false) {}

myLibraryLoader::~myLibraryLoader() {
    os_dlclose(handle);
}

myLibraryLoader::myLibraryLoader(myLibraryLoader&& other) noexcept
    : handle(std::exchange(other.handle, nullptr)),
      directory(std::move(other.directory)),
      libraryName(std::move(other.libraryName)),
      loaded(std::exchange(other.loaded, false)),
      lastError(std::move(other.lastError)) {}

myLibraryLoader& myLibraryLoader::operator=(myLibraryLoader&& other) noexcept {
    if (this != &other) {
        os_dlclose(handle);
        handle = std::exchange(other.handle, nullptr);
        directory = std::move(other.directory);
        libraryName = std::move(other.libraryName);
        loaded = std::exchange(other.loaded, false);
        lastError = std::move(other.lastError);
    }
    return *this;
}

bool myLibraryLoader::load(std::string name) {
    if (loaded) {
        return true;
    }
    const std::string dir = directory.empty() ? getWorkingDir(false) : directory;
    handle = os_dlopen(dir, name, lastError);
    if (handle == nullptr) {
        return false;
    }
    directory = dir;
    libraryName = std::move(name);
    loaded = true;
    return true;
}

void* myLibraryLoader::resolve(std::string symbol) {
    if (handle == nullptr) {
        return nullptr;
    }
    return os_dlsym(handle, std::move(symbol));
}

void myLibraryLoader::unload() {
    if (handle != nullptr) {
        os_dlclose(handle);
        handle = nullptr;
    }
    loaded = false;
}

bool myLibraryLoader::addSearchDir(std::string dir) {
    return os_dladdpath(std::move(dir));
}

myLibraryLoaderPorxy::myLibraryLoaderPorxy() = default;

bool myLibraryLoaderPorxy::Load(std::string name) {
    return loader.load(std::move(name));
}

}  // namespace mylib
