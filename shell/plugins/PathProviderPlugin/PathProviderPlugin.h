// Standard directory paths of the user and of the application.
#pragma once

#include "shell/engine/UIEngine/PluginRegistrar.h"

#include <QObject>
#include <QStringList>
#include <QVariantMap>

class PathProviderPlugin : public QObject {
    Q_OBJECT
    Q_PROPERTY(QVariantMap paths READ paths CONSTANT)

public:
    static void registerWithRegistrar(uiengine::PluginRegistrar* registrar);
    explicit PathProviderPlugin(uiengine::PluginRegistrar* registrar = nullptr);

    // The directory of a kind: temporary, home, documents, downloads, desktop, pictures,
    // music, movies, applicationSupport, applicationCache, applicationConfig. The three
    // application directories are created when missing. Empty for an unknown kind or when the
    // system has no such directory.
    Q_INVOKABLE QString path(const QString& kind) const;
    static QStringList kinds();

    // Every kind with its path.
    QVariantMap paths() const;
};
