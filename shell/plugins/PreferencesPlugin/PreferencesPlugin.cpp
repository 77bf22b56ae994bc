#include "PreferencesPlugin/PreferencesPlugin.h"

void PreferencesPlugin::registerWithRegistrar(uiengine::PluginRegistrar* registrar) {
    registrar->publish(std::make_unique<PreferencesPlugin>(registrar));
}

PreferencesPlugin::PreferencesPlugin(uiengine::PluginRegistrar*)
    : settings_(std::make_unique<QSettings>()) {}

PreferencesPlugin::PreferencesPlugin(uiengine::PluginRegistrar*, const QString& filePath)
    : settings_(std::make_unique<QSettings>(filePath, QSettings::IniFormat)) {}

QVariant PreferencesPlugin::value(const QString& key, const QVariant& defaultValue) const {
    return settings_->value(key, defaultValue);
}

bool PreferencesPlugin::setValue(const QString& key, const QVariant& value) {
    if (key.isEmpty()) {
        return false;
    }
    settings_->setValue(key, value);
    const bool ok = flush();
    emit changed(key);
    return ok;
}

bool PreferencesPlugin::contains(const QString& key) const {
    return settings_->contains(key);
}

bool PreferencesPlugin::remove(const QString& key) {
    if (!settings_->contains(key)) {
        return false;
    }
    settings_->remove(key);
    const bool ok = flush();
    emit changed(key);
    return ok;
}

QStringList PreferencesPlugin::keys() const {
    return settings_->allKeys();
}

bool PreferencesPlugin::clear() {
    settings_->clear();
    const bool ok = flush();
    emit changed(QString());
    return ok;
}

bool PreferencesPlugin::flush() {
    settings_->sync();
    return settings_->status() == QSettings::NoError;
}
