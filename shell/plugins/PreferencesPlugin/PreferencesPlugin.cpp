/*
 * Wraps a QSettings store so that each change is synced at once and announced by a signal. The
 * mutators share one sequence: change the store, flush it, emit changed, then return whether the
 * flush succeeded.
 */
#include "shell/plugins/PreferencesPlugin/PreferencesPlugin.h"

void PreferencesPlugin::registerWithRegistrar(uiengine::PluginRegistrar* registrar) {
    registrar->publish(std::make_unique<PreferencesPlugin>(registrar));
}

// QSettings takes the organisation and application names at this moment, so they must be set
// beforehand.
PreferencesPlugin::PreferencesPlugin(uiengine::PluginRegistrar*)
    : m_settings(std::make_unique<QSettings>()) {}

PreferencesPlugin::PreferencesPlugin(uiengine::PluginRegistrar*, const QString& filePath)
    : m_settings(std::make_unique<QSettings>(filePath, QSettings::IniFormat)) {}

QVariant PreferencesPlugin::value(const QString& key, const QVariant& defaultValue) const {
    return m_settings->value(key, defaultValue);
}

bool PreferencesPlugin::setValue(const QString& key, const QVariant& value) {
    if (key.isEmpty()) {
        return false;
    }
    m_settings->setValue(key, value);
    const bool ok = flush();
    // Emitted even when the flush failed, because value() already returns the new value.
    emit changed(key);
    return ok;
}

bool PreferencesPlugin::contains(const QString& key) const {
    return m_settings->contains(key);
}

bool PreferencesPlugin::remove(const QString& key) {
    if (!m_settings->contains(key)) {
        return false;
    }
    // QSettings also removes the keys below this one: removing "a" drops "a/b" too.
    m_settings->remove(key);
    const bool ok = flush();
    emit changed(key);
    return ok;
}

QStringList PreferencesPlugin::keys() const {
    return m_settings->allKeys();
}

bool PreferencesPlugin::clear() {
    m_settings->clear();
    const bool ok = flush();
    // The empty key stands for the whole store; setValue() never emits it.
    emit changed(QString());
    return ok;
}

bool PreferencesPlugin::flush() {
    m_settings->sync();
    return m_settings->status() == QSettings::NoError;
}
