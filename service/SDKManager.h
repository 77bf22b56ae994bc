// The plug-in manager: loads the plug-in libraries below plugins/, resolves
// their exported `metaCall` and offers every message to them in load order.
#pragma once

#include <qir/plugin.h>

#include "mylib/myLibraryLoader.h"

#include <map>
#include <shared_mutex>
#include <string>
#include <vector>

// The entry every plug-in exports as `metaCall`.
typedef int (*fmetacall)(value request, value* result);

class SDKManager {
public:
    SDKManager() = default;
    ~SDKManager();
    SDKManager(const SDKManager&) = delete;
    SDKManager& operator=(const SDKManager&) = delete;

    // Loads every plug-in below the plugins directory and sends them "init".
    void loadAll();
    // Loads one file when it is a plug-in library; failures are logged and skipped.
    void loadModule(std::string path);
    // Loads the files in this order (paths with a directory part are used as
    // given) and sends "init" when all of them loaded. On the first that does
    // not load: false, lastLoadError says why, and no "init" was sent.
    bool loadModules(const std::vector<std::string>& paths);
    // Sends "init" (the standard-output lock and stream) while no other
    // message can be dispatched; the dispatch's code.
    int sendInit();
    // Offers msg to the plug-ins in load order until one returns 0 or -7008;
    // -7004 when none takes it.
    int metaCall(value msg, value* result);
    // Dispatch through the name table (nothing in the service fills it).
    int metaCall(std::string name, value msg, value* result);
    // Sends "deinit", then closes every library; the code "deinit" got.
    int unloadAll();

    // The loaded module paths in load order, read safely against unloading.
    std::vector<std::string> loadedModules() const;

    std::vector<std::string> moduleNames;
    std::vector<mylib::myLibraryLoader*> loaders;
    std::map<std::string, fmetacall> entriesByName;
    std::vector<fmetacall> entries;
    // Why the last loadModule did not load its file (the loader's text, or
    // that the file is no plug-in library or lacks metaCall).
    std::string lastLoadError;

private:
    int dispatch(value& msg, value* result);

    // Held shared by every dispatch and exclusively while the libraries are
    // closed, so no call can reach a library that is being unloaded.
    mutable std::shared_mutex m_libraries;
};

// Callback of the plug-in directory walk: loads the file, always goes on.
bool EnumFileCallBack(void* context, std::string path);

// The executable's path through a fixed 1024-byte buffer; empty when it does not fit.
std::string getExecutableWorkingPath();

extern SDKManager g_sdkKManager;
