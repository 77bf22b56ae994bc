#include "UIEngine/PluginRegistrar.h"

#include "UIEngine/EngineViewController.h"
#include "UIEngine/Logging.h"

namespace uiengine {

PluginRegistrar::PluginRegistrar(QString key, EngineViewController* owner)
    : key_(std::move(key)), owner_(owner) {}

PluginRegistrar::~PluginRegistrar() = default;

bool PluginRegistrar::publish(std::unique_ptr<QObject> object) {
    if (!object) {
        return false;
    }
    if (object_) {
        qCWarning(lcRegistry).noquote() << key_ << "already publishes an object";
        return false;
    }
    object_ = std::move(object);
    owner_->expose(key_, object_.get());
    qCDebug(lcRegistry).noquote() << "published" << key_ << object_->metaObject()->className();
    return true;
}

QWidget* PluginRegistrar::view() const {
    // Never loads the view: a plug-in asking during tear-down must not bring it back.
    return owner_->isViewLoaded() ? owner_->view() : nullptr;
}

QWidget* PluginRegistrar::window() const {
    QWidget* v = view();
    return v != nullptr ? v->window() : nullptr;
}

PluginRegistry::~PluginRegistry() = default;

}  // namespace uiengine
