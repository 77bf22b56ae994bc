// Package information as the running application states it: the name, version and
// organisation the application object carries (set from the bundle at start), its executable
// and its process.
#pragma once

#include "shell/engine/UIEngine/PluginRegistrar.h"

#include <QObject>
#include <QVariantMap>

class PackageInfoPlugin : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString appName READ appName CONSTANT)
    Q_PROPERTY(QString displayName READ displayName CONSTANT)
    Q_PROPERTY(QString version READ version CONSTANT)
    Q_PROPERTY(QString organizationName READ organizationName CONSTANT)
    Q_PROPERTY(QString organizationDomain READ organizationDomain CONSTANT)
    Q_PROPERTY(QString packageName READ packageName CONSTANT)
    Q_PROPERTY(QString executablePath READ executablePath CONSTANT)
    Q_PROPERTY(qint64 processId READ processId CONSTANT)

public:
    static void registerWithRegistrar(uiengine::PluginRegistrar* registrar);
    explicit PackageInfoPlugin(uiengine::PluginRegistrar* registrar = nullptr);

    QString appName() const;
    QString displayName() const;
    QString version() const;
    QString organizationName() const;
    QString organizationDomain() const;
    // The reversed organisation domain followed by the application name, e.g.
    // "org.example.Morvane" for the domain "example.org"; the application name alone without
    // a domain.
    QString packageName() const;
    QString executablePath() const;
    qint64 processId() const;

    // All of the above in one map.
    Q_INVOKABLE QVariantMap info() const;
};
