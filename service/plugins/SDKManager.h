// The plug-in manager: loads the plug-in libraries below plugins/, resolves
// their exported `metaCall` and offers every message to them in load order.
//
// Owns the library loaders (each closes its library when deleted) and the
// entries resolved from them. Threads: loadAll/loadModule(s), sendInit and
// unloadAll run on the starting or stopping thread; metaCall runs concurrently
// on every worker and on the console thread. m_libraries is held shared by
// every dispatch and exclusively while libraries are added, sent "init" or
// "deinit", or closed, so those messages arrive alone and no call can reach a
// library that is being unloaded.
#pragma once

#include "service/session/PluginCalls.h"

#include <qir/plugin.h>

#include "mylib/SharedMutex.h"
#include "mylib/myLibraryLoader.h"

#include <map>
#include <string>
#include <vector>

// The entry every plug-in exports as `metaCall`: the SDK's own entry type.
typedef QIRMetaCall fmetacall;

class SDKManager : public PluginCalls {
public:
    SDKManager() = default;
    ~SDKManager();
    SDKManager(const SDKManager&) = delete;
    SDKManager& operator=(const SDKManager&) = delete;

    // The plugins directory beside the executable, where loadAll looks.
    static std::string pluginDirectory();
    // Loads every plug-in below the plugins directory and sends them "init".
    void loadAll() override;
    // Loads one file when it is a plug-in library; failures are logged and skipped.
    void loadModule(std::string path) EXCLUDES(m_libraries);
    // Loads the files in this order (paths with a directory part are used as
    // given) and sends "init" when all of them loaded. On the first that does
    // not load: false, lastLoadError says why, and no "init" was sent.
    bool loadModules(const std::vector<std::string>& paths) EXCLUDES(m_libraries);
    // Sends "init" (the standard-output lock and stream) while no other
    // message can be dispatched; the dispatch's code.
    int sendInit() EXCLUDES(m_libraries);
    // Offers msg to the plug-ins in load order until one returns 0 or -7008;
    // -7004 when none takes it.
    int metaCall(value msg, value* result) override;
    // Dispatch through the name table (nothing in the service fills it).
    int metaCall(std::string name, value msg, value* result) EXCLUDES(m_libraries);
    // Sends "deinit", then closes every library; the code "deinit" got.
    int unloadAll() override;

    // One plug-in library as checkModules found it: "" when it loads.
    struct ModuleCheck {
        std::string path;
        std::string problem;
    };
    // Loads every plug-in library below the plugins directory as loadAll
    // does, one finding per library in load order, then closes them all
    // again without sending any message ("init" and "deinit" included).
    // False when there is no plugins directory. For a process that loads no
    // plug-ins otherwise (the configuration check).
    bool checkModules(std::vector<ModuleCheck>& found) EXCLUDES(m_libraries);

    // The loaded module paths in load order, read safely against unloading.
    std::vector<std::string> loadedModules() const EXCLUDES(m_libraries);

    // Why the last loadModule did not load its file (the loader's text, or
    // that the file is no plug-in library or lacks metaCall). Written by
    // loadModule and read by its caller, on the same thread.
    const std::string& lastLoadError() const { return m_lastLoadError; }

private:
    std::string m_lastLoadError;
    int dispatch(value& msg, value* result) REQUIRES_SHARED(m_libraries);
    // Closes every library and forgets its entries; no message is sent.
    void closeLibraries() REQUIRES(m_libraries);
    // A plug-in's exception: for a client request, thrown on as a
    // std::runtime_error whose text names the plug-in, the funcname and the
    // exception's text; for the service's own messages, logged instead.
    static void pluginThrew(const std::string& module, const std::string& funcname,
                            const std::string& what, bool request);

    mutable mylib::SharedMutex m_libraries;
    std::vector<std::string> m_moduleNames GUARDED_BY(m_libraries);
    std::vector<mylib::myLibraryLoader*> m_loaders GUARDED_BY(m_libraries);
    std::map<std::string, fmetacall> m_entriesByName GUARDED_BY(m_libraries);
    std::vector<fmetacall> m_entries GUARDED_BY(m_libraries);
};

// Callback of the plug-in directory walk: loads the file, always goes on.
bool EnumFileCallBack(void* context, std::string path);

// The executable's full path, of any length; empty when the system cannot tell.
std::string getExecutableWorkingPath();
