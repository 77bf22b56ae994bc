/*
 * Sends plug-in operations to the in-process manager or to the host process by one flag, which
 * stays false until configure sets it.
 */
#include "service/plugins/HostedPlugins.h"

#include "service/plugins/SDKManager.h"

#include "mylib/port.h"

void HostedPlugins::configure(const PluginHosting& hosting) {
    m_hosting = hosting;
    m_process = hosting.process;
}

void HostedPlugins::loadAll() {
    if (!m_process) {
        m_inline.loadAll();
        return;
    }
    // Waits at most waitSeconds, so the host may still be loading its plug-ins on return.
    m_host.start(m_hosting, mylib::port::executablePath());
}

int HostedPlugins::metaCall(value msg, value* result) {
    if (!m_process) {
        return m_inline.metaCall(msg, result);
    }
    return m_host.call(msg, result);
}

int HostedPlugins::unloadAll() {
    if (!m_process) {
        return m_inline.unloadAll();
    }
    m_host.stop();
    // Still 0 when the host had to be killed; that outcome is only logged.
    return 0;
}

void HostedPlugins::abandonAll() {
    if (m_process) {
        m_host.abandon();
    }
}

std::vector<std::string> HostedPlugins::loadedModules() const {
    return m_process ? m_host.modules() : m_inline.loadedModules();
}
