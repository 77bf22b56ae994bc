/*
 * Connects one plug-in with the engine controller: the registrar owns the plug-in's published
 * object and passes a bare pointer to the controller, which makes it visible to QML. View and
 * window are looked up through the controller on each call, not stored.
 */
#include "shell/engine/UIEngine/PluginRegistrar.h"

#include "shell/engine/UIEngine/EngineViewController.h"
#include "shell/engine/UIEngine/Logging.h"

namespace uiengine {

PluginRegistrar::PluginRegistrar(QString key, EngineViewController* owner)
    : m_key(std::move(key)), m_owner(owner) {}

PluginRegistrar::~PluginRegistrar() = default;

bool PluginRegistrar::publish(std::unique_ptr<QObject> object) {
    if (!object) {
        return false;
    }
    if (m_object) {
        qCWarning(lcRegistry).noquote() << m_key << "already publishes an object";
        return false;
    }
    // Ownership is taken first, since expose receives only the bare pointer.
    m_object = std::move(object);
    m_owner->expose(m_key, m_object.get());
    qCDebug(lcRegistry).noquote() << "published" << m_key << m_object->metaObject()->className();
    return true;
}

QWidget* PluginRegistrar::view() const {
    // Never loads the view: a plug-in asking during tear-down must not bring it back.
    return m_owner->isViewLoaded() ? m_owner->view() : nullptr;
}

QWidget* PluginRegistrar::window() const {
    QWidget* v = view();
    // For a view without a parent, Qt returns the view itself.
    return v != nullptr ? v->window() : nullptr;
}

PluginRegistry::~PluginRegistry() = default;

}  // namespace uiengine
