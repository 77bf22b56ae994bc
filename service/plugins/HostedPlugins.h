// The plug-ins as the engine and the console reach them: in this process
// (the plug-in manager itself) or in the supervised host process, as
// [Base] plugin_host chooses. configure picks once, before loadAll; every
// call then goes where the plug-ins are.
#pragma once

#include "service/session/PluginCalls.h"
#include "service/plugins/PluginHostProcess.h"

#include <qir/plugin.h>

#include <atomic>
#include <string>
#include <vector>

class SDKManager;

class HostedPlugins : public PluginCalls {
public:
    // plugins: the manager that inline mode uses; it outlives this object.
    explicit HostedPlugins(SDKManager& plugins) : m_inline(plugins) {}
    HostedPlugins(const HostedPlugins&) = delete;
    HostedPlugins& operator=(const HostedPlugins&) = delete;

    // On the starting thread, before loadAll.
    void configure(const PluginHosting& hosting) override;
    void loadAll() override;
    // On any thread. In process mode a message without result (a console
    // line) gets -7012 at once when no host serves.
    int metaCall(value msg, value* result) override;
    int unloadAll() override;
    // In process mode the host is killed; inline the plug-ins stay loaded.
    void abandonAll() override;

    // The loaded plug-ins' paths in load order, wherever they are loaded.
    std::vector<std::string> loadedModules() const;

private:
    SDKManager& m_inline;
    PluginHosting m_hosting;
    // Set by configure before any call can go to the host.
    std::atomic<bool> m_process{false};
    PluginHostProcess m_host;
};
