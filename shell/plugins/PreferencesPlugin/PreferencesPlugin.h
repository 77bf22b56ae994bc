// Preferences storage: key-value settings of the application that persist across starts
// (QSettings in the application's native store; on Linux an INI file below
// $XDG_CONFIG_HOME/<organisation>/<application>.conf). Every change is written out at once.
#pragma once

#include "shell/engine/UIEngine/PluginRegistrar.h"

#include <QObject>
#include <QSettings>
#include <QStringList>
#include <QVariant>

#include <memory>

class PreferencesPlugin : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString storagePath READ storagePath CONSTANT)

public:
    static void registerWithRegistrar(uiengine::PluginRegistrar* registrar);
    // The application's own store.
    explicit PreferencesPlugin(uiengine::PluginRegistrar* registrar = nullptr);
    // A store in the given file (INI format).
    PreferencesPlugin(uiengine::PluginRegistrar* registrar, const QString& filePath);

    QString storagePath() const { return m_settings->fileName(); }

    Q_INVOKABLE QVariant value(const QString& key, const QVariant& defaultValue = {}) const;
    // False when the store could not be written.
    Q_INVOKABLE bool setValue(const QString& key, const QVariant& value);
    Q_INVOKABLE bool contains(const QString& key) const;
    Q_INVOKABLE bool remove(const QString& key);
    Q_INVOKABLE QStringList keys() const;
    Q_INVOKABLE bool clear();

signals:
    void changed(const QString& key);

private:
    bool flush();
    std::unique_ptr<QSettings> m_settings;
};
