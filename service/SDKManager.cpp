/*
 * Keeps the loaded plug-in libraries and passes messages to their entry functions. loadModule
 * appends to moduleNames, loaders and entries together, so one index means the same library in all
 * three. Messages run through dispatch with m_libraries held shared, while adding a library,
 * sending "init" and unloading hold it exclusively. The order is load, "init", messages, then
 * unloadAll, which sends "deinit" before it closes anything.
 */
#include "SDKManager.h"

#include "PluginLogSink.h"

#include "mylib/myLogManager.h"
#include "mylib/myfunction.h"
#include "mylib/myStdCoutScopeGuard.h"

#include <cstdint>
#include <cstdio>
#include <mutex>

#ifdef __APPLE__
#include <mach-o/dyld.h>
#else
#include <unistd.h>
#endif

namespace {

// The two codes that end a dispatch are 0 and -7008; any other code from a plug-in passes the
// message on to the next one.
const int kHandled = 0;
const int kHandledWithFailure = -7008;
const int kNotHandled = -7004;

// Fixed during static initialization, so constructors of globals in other source files must not
// rely on it.
const std::string s_fullpath = mylib::getWorkingDir(false) + "/plugins";

// A plug-in library: the extension contains "dylib", or on Linux is exactly ".so".
bool isPluginFile(const std::string& path) {
    const std::string ext = mylib::extractionFileExt(path);
    if (ext.find("dylib") != std::string::npos) {
        return true;
    }
#ifndef __APPLE__
    if (ext == ".so") {
        return true;
    }
#endif
    return false;
}

}  // namespace

std::string getExecutableWorkingPath() {
    char buffer[1024];
#ifdef __APPLE__
    uint32_t size = sizeof(buffer);
    if (_NSGetExecutablePath(buffer, &size) != 0) {
        return std::string();
    }
    return std::string(buffer);
#else
    // readlink adds no terminating zero and cuts a long path silently. A completely filled buffer
    // therefore counts as too small, and 1023 bytes is the longest path returned.
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof(buffer));
    if (n < 0 || static_cast<size_t>(n) >= sizeof(buffer)) {
        return std::string();
    }
    return std::string(buffer, static_cast<size_t>(n));
#endif
}

// context must be the SDKManager that loadAll handed to the walk. The result does not depend on
// the load, so one bad file does not end the walk.
bool EnumFileCallBack(void* context, std::string path) {
    static_cast<SDKManager*>(context)->loadModule(path);
    return false;
}

// unloadAll empties loaders, so nothing is deleted twice after it. No "deinit" is sent from here.
SDKManager::~SDKManager() {
    for (mylib::myLibraryLoader* loader : loaders) {
        delete loader;
    }
}

void SDKManager::loadAll() {
    installPluginLogSink();
    LogLLInfoF("V1.2");
    LogLLInfoF("loadAll::s_fullpath(%s)", s_fullpath);
    LogLLInfoF("getExecutableWorkingPath(%s)", getExecutableWorkingPath());
    if (!mylib::IsDirExist(s_fullpath)) {
        LogLLErrorF("Error:Not found plugins dir.");
        return;
    }
    mylib::EnumFile(s_fullpath, EnumFileCallBack, this);
    sendInit();
}

bool SDKManager::loadModules(const std::vector<std::string>& paths) {
    for (const std::string& path : paths) {
        // loadModule returns nothing, so success shows as a longer list. Another thread loading or
        // unloading meanwhile would distort the comparison.
        const size_t before = loadedModules().size();
        loadModule(path);
        if (loadedModules().size() == before) {
            return false;
        }
    }
    sendInit();
    return true;
}

// Goes through dispatch, so a later plug-in sees "init" only if the earlier ones return neither 0
// nor -7008. The mutex and stream travel as addresses in integers, which mean something only
// inside this process. A plug-in must not call metaCall while handling "init": the lock is already
// held exclusively and is not recursive.
int SDKManager::sendInit() {
    value init;
    init["funcname"] = "init";
    init["params"]["stdoutmutex"] =
        static_cast<LONG64>(reinterpret_cast<intptr_t>(mylib::getstdoutmutex()));
    init["params"]["stdout"] = static_cast<LONG64>(reinterpret_cast<intptr_t>(stdout));
    std::unique_lock<std::shared_mutex> lock(m_libraries);
    return dispatch(init, nullptr);
}

// Loading and resolving happen without the lock, so messages keep flowing meanwhile. A path given
// twice is not filtered out.
void SDKManager::loadModule(std::string path) {
    lastLoadError.clear();
    if (!isPluginFile(path)) {
        lastLoadError = "not a plug-in library (a plug-in file ends in .so or .dylib)";
        return;
    }
    try {
        mylib::myLibraryLoader* loader = new mylib::myLibraryLoader();
        loader->directory = s_fullpath;
        if (!loader->load(path)) {
            // The loader's text has to be copied before the loader is deleted.
            lastLoadError = loader->lastError.empty() ? "no such file: " + path : loader->lastError;
            delete loader;
            LogLLErrorF("Error:load moudle(%s)failed", path);
            return;
        }
        fmetacall entry = reinterpret_cast<fmetacall>(loader->resolve("metaCall"));
        if (entry == nullptr) {
            // A library without the entry is closed again rather than kept open unused.
            delete loader;
            lastLoadError = "the library does not export metaCall";
            LogLLErrorF("Error:load interface fmetacall failed(%s)", path);
            return;
        }
        // Appending may move the vectors' storage while a dispatch iterates over entries, hence
        // the exclusive lock.
        std::unique_lock<std::shared_mutex> lock(m_libraries);
        moduleNames.push_back(path);
        loaders.push_back(loader);
        entries.push_back(entry);
    } catch (...) {
        lastLoadError = "an exception while loading";
        LogLLErrorF("Error:load moudle(%s) exception", path);
    }
}

// Takes no lock itself: the caller must hold m_libraries, shared or exclusive. If three plug-ins
// would return -7004, -7008 and 0, the result is -7008 and the third is not asked.
int SDKManager::dispatch(value& msg, value* result) {
    if (entries.empty()) {
        return kNotHandled;
    }
    for (fmetacall entry : entries) {
        int rc = entry(msg, result);
        if (rc == kHandledWithFailure) {
            return kHandledWithFailure;
        }
        if (rc == kHandled) {
            return kHandled;
        }
    }
    return kNotHandled;
}

int SDKManager::metaCall(value msg, value* result) {
    // Held until the plug-in returns, so unloading waits for it. Several threads may be inside the
    // same plug-in at once.
    std::shared_lock<std::shared_mutex> lock(m_libraries);
    return dispatch(msg, result);
}

int SDKManager::metaCall(std::string name, value msg, value* result) {
    std::shared_lock<std::shared_mutex> lock(m_libraries);
    auto it = entriesByName.find(name);
    if (it == entriesByName.end()) {
        return kNotHandled;
    }
    return it->second(msg, result);
}

int SDKManager::unloadAll() {
    // Covers "deinit", closing and clearing as one step. The entries point into the closed
    // libraries and must be gone before the next dispatch, which then gets -7004.
    std::unique_lock<std::shared_mutex> lock(m_libraries);
    value deinit;
    deinit["funcname"] = "deinit";
    const int rc = dispatch(deinit, nullptr);
    for (mylib::myLibraryLoader* loader : loaders) {
        loader->unload();
        delete loader;
    }
    loaders.clear();
    entries.clear();
    entriesByName.clear();
    moduleNames.clear();
    return rc;
}

std::vector<std::string> SDKManager::loadedModules() const {
    std::shared_lock<std::shared_mutex> lock(m_libraries);
    return moduleNames;
}
