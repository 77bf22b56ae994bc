#include "service/plugins/SDKManager.h"

#include "service/session/CallRegistry.h"
#include "service/session/ErrorCodes.h"
#include "service/plugins/FatalSignalTrail.h"
#include "service/plugins/PluginLogSink.h"
#include "service/plugins/PluginSdkVersion.h"

#include "mylib/ExclusiveLock.h"
#include "mylib/SharedLock.h"
#include "mylib/myLogManager.h"
#include "mylib/myfunction.h"
#include "mylib/port.h"
#include "mylib/myStdCoutScopeGuard.h"

#include <cstdint>
#include <stdexcept>
#include <cstdio>
#include <exception>

namespace {

using qir_code::kHandled;
using qir_code::kHandledWithFailure;
using qir_code::kNotHandled;

const std::string s_fullpath = mylib::pathBesideExecutable("plugins");

bool isPluginFile(const std::string& path) {
    return mylib::port::isPluginLibraryExtension(mylib::extractionFileExt(path));
}

// The text form of a message's "funcname", for log lines and the crash trail.
std::string funcnameOf(const value& msg) {
    // A message without the key yields an empty name and is still dispatched.
    if (!msg.has("funcname")) {
        return std::string();
    }
    return static_cast<std::string>(msg["funcname"]);
}

// Marks the calling thread as dispatching one message, for the crash trail.
class MessageMark {
public:
    explicit MessageMark(const std::string& funcname) {
        const CallRegistry::Scope* call = CallRegistry::current();
        FatalSignalTrail::beginMessage(funcname,
                                       call != nullptr ? call->taskid() : std::string_view(),
                                       call != nullptr ? call->peer() : std::string_view());
    }
    ~MessageMark() { FatalSignalTrail::endMessage(); }
    MessageMark(const MessageMark&) = delete;
    MessageMark& operator=(const MessageMark&) = delete;
};

// Marks the calling thread as inside one plug-in's metaCall.
class PluginMark {
public:
    explicit PluginMark(const std::string& library) {
        FatalSignalTrail::enterPlugin(library.c_str());
        CallRegistry::enterPlugin(library.c_str());
    }
    ~PluginMark() {
        CallRegistry::enterPlugin(nullptr);
        FatalSignalTrail::leavePlugin();
    }
    PluginMark(const PluginMark&) = delete;
    PluginMark& operator=(const PluginMark&) = delete;
};

}  // namespace

std::string getExecutableWorkingPath() {
    return mylib::port::executablePath();
}

bool EnumFileCallBack(void* context, std::string path) {
    static_cast<SDKManager*>(context)->loadModule(path);
    return false;
}

// unloadAll empties m_loaders, so after it there is nothing left here to delete a second time.
SDKManager::~SDKManager() {
    for (mylib::myLibraryLoader* loader : m_loaders) {
        delete loader;
    }
}

std::string SDKManager::pluginDirectory() {
    return s_fullpath;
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
    // loadModule and sendInit each take the exclusive lock themselves, so it must not be held
    // here. "init" goes out once, after the walk, when all loadable plug-ins are in the list.
    mylib::EnumFile(s_fullpath, EnumFileCallBack, this);
    sendInit();
}

bool SDKManager::loadModules(const std::vector<std::string>& paths) {
    for (const std::string& path : paths) {
        // loadModule returns nothing, so success is read from the list's length: with two modules
        // loaded, a good file makes it three and a failed one leaves it at two. Modules loaded
        // before the failing one stay loaded.
        const size_t before = loadedModules().size();
        loadModule(path);
        if (loadedModules().size() == before) {
            return false;
        }
    }
    sendInit();
    return true;
}

int SDKManager::sendInit() {
    value init;
    init["funcname"] = "init";
    // The addresses travel as 64-bit integers, which have a meaning only inside this process; the
    // plug-in has to cast them back.
    init["params"]["stdoutmutex"] =
        static_cast<LONG64>(reinterpret_cast<intptr_t>(mylib::getstdoutmutex()));
    init["params"]["stdout"] = static_cast<LONG64>(reinterpret_cast<intptr_t>(stdout));
    // dispatch is called directly because metaCall would request the same lock again while this
    // thread holds it.
    mylib::ExclusiveLock lock(m_libraries);
    return dispatch(init, nullptr);
}

void SDKManager::loadModule(std::string path) {
    m_lastLoadError.clear();
    if (!isPluginFile(path)) {
        m_lastLoadError = "not a plug-in library (a plug-in file ends in .so or .dylib)";
        return;
    }
    try {
        mylib::myLibraryLoader* loader = new mylib::myLibraryLoader();
        loader->directory = s_fullpath;
        if (!loader->load(path)) {
            m_lastLoadError =
                loader->lastError.empty() ? "no such file: " + path : loader->lastError;
            delete loader;
            LogLLErrorF("Error:load moudle(%s)failed", path);
            return;
        }
        fmetacall entry = reinterpret_cast<fmetacall>(loader->resolve("metaCall"));
        if (entry == nullptr) {
            // A library without the entry is closed again rather than kept open unused.
            delete loader;
            m_lastLoadError = "the library does not export metaCall";
            LogLLErrorF("Error:load interface fmetacall failed(%s)", path);
            return;
        }
        // Read before any call into the library: another major version
        // may pass values in another layout.
        const PluginSdkVersion version =
            PluginSdkVersion::of(*loader, reinterpret_cast<const void*>(entry));
        if (version.verdict() == PluginSdkVersion::kOtherMajor) {
            delete loader;
            m_lastLoadError = version.reason();
            g_Log.Log(LLError, "", version.logLine(path));
            return;
        }
        if (version.verdict() == PluginSdkVersion::kMissing) {
            g_Log.Log(LLWarnings, "", version.logLine(path));
        }
        mylib::ExclusiveLock lock(m_libraries);
        m_moduleNames.push_back(path);
        m_loaders.push_back(loader);
        m_entries.push_back(entry);
        LogLLInfoF("Loaded plug-in(%s)", path);
    } catch (...) {
        m_lastLoadError = "an exception while loading";
        LogLLErrorF("Error:load moudle(%s) exception", path);
    }
}

// Called from within dispatch's catch blocks. When it returns instead of throwing, the return code
// there is still kNotHandled, so the loop moves on to the next plug-in.
void SDKManager::pluginThrew(const std::string& module, const std::string& funcname,
                             const std::string& what, bool request) {
    const std::string text =
        mylib::format("Error:plug-in(%s) threw on %s: %s", module, funcname, what);
    // A client request keeps its fault, whose one log line carries the text;
    // the service's own messages go on to the next plug-in as if this one had
    // not handled them.
    if (request) {
        throw std::runtime_error(text);
    }
    g_Log.Log(LLError, "", text);
}

int SDKManager::dispatch(value& msg, value* result) {
    if (m_entries.empty()) {
        return kNotHandled;
    }
    const std::string funcname = funcnameOf(msg);
    const MessageMark message(funcname);
    for (size_t i = 0; i < m_entries.size(); ++i) {
        int rc = kNotHandled;
        try {
            // The mark lives inside the try block, so it is already cleared when a catch block
            // runs and a signal raised there is not blamed on the plug-in.
            const PluginMark inside(m_moduleNames[i]);
            rc = m_entries[i](msg, result);
        } catch (const std::exception& e) {
            pluginThrew(m_moduleNames[i], funcname, e.what(), result != nullptr);
        } catch (...) {
            pluginThrew(m_moduleNames[i], funcname, "unknown exception", result != nullptr);
        }
        // Either handled code ends the round. If three plug-ins are loaded and the first answers
        // kNotHandled and the second kHandled, the third does not see the message.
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
    mylib::SharedLock lock(m_libraries);
    return dispatch(msg, result);
}

int SDKManager::metaCall(std::string name, value msg, value* result) {
    mylib::SharedLock lock(m_libraries);
    auto it = m_entriesByName.find(name);
    if (it == m_entriesByName.end()) {
        return kNotHandled;
    }
    return it->second(msg, result);
}

int SDKManager::unloadAll() {
    mylib::ExclusiveLock lock(m_libraries);
    value deinit;
    deinit["funcname"] = "deinit";
    const int rc = dispatch(deinit, nullptr);
    closeLibraries();
    return rc;
}

void SDKManager::closeLibraries() {
    for (mylib::myLibraryLoader* loader : m_loaders) {
        loader->unload();
        delete loader;
    }
    m_loaders.clear();
    m_entries.clear();
    m_entriesByName.clear();
    m_moduleNames.clear();
}

bool SDKManager::checkModules(std::vector<ModuleCheck>& found) {
    if (!mylib::IsDirExist(s_fullpath)) {
        return false;
    }
    struct Walk {
        SDKManager* manager;
        std::vector<ModuleCheck>* found;
    } walk{this, &found};
    mylib::EnumFile(
        s_fullpath,
        [](void* context, std::string path) {
            Walk& w = *static_cast<Walk*>(context);
            if (isPluginFile(path)) {
                w.manager->loadModule(path);
                w.found->push_back(ModuleCheck{path, w.manager->lastLoadError()});
            }
            return false;
        },
        &walk);
    mylib::ExclusiveLock lock(m_libraries);
    closeLibraries();
    return true;
}

std::vector<std::string> SDKManager::loadedModules() const {
    mylib::SharedLock lock(m_libraries);
    // The copy is made while the lock is held, so the caller can use it without the lock.
    return m_moduleNames;
}
