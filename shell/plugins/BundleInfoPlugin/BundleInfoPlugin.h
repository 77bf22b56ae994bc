// Package information as the application bundle's metadata file states it
// (<bundle>/Resources/Info.ini, group [Bundle]): identifier, name, version, build number.
#pragma once

#include "shell/engine/UIEngine/PluginRegistrar.h"

#include <QObject>
#include <QVariantMap>

class BundleInfoPlugin : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool found READ found CONSTANT)
    Q_PROPERTY(QString identifier READ identifier CONSTANT)
    Q_PROPERTY(QString name READ name CONSTANT)
    Q_PROPERTY(QString version READ version CONSTANT)
    Q_PROPERTY(QString build READ build CONSTANT)
    Q_PROPERTY(QString infoPath READ infoPath CONSTANT)

public:
    static void registerWithRegistrar(uiengine::PluginRegistrar* registrar);
    // Reads the metadata of the bundle that holds the executable.
    explicit BundleInfoPlugin(uiengine::PluginRegistrar* registrar = nullptr);
    // Reads the metadata file at `infoPath`.
    BundleInfoPlugin(uiengine::PluginRegistrar* registrar, const QString& infoPath);

    // The bundle's metadata file of the running executable.
    static QString defaultInfoPath();

    bool found() const { return m_found; }
    QString identifier() const { return m_info.value(QStringLiteral("Identifier")).toString(); }
    QString name() const { return m_info.value(QStringLiteral("Name")).toString(); }
    QString version() const { return m_info.value(QStringLiteral("Version")).toString(); }
    QString build() const { return m_info.value(QStringLiteral("Build")).toString(); }
    const QString& infoPath() const { return m_infoPath; }

    // Every key of the file's [Bundle] group.
    Q_INVOKABLE QVariantMap info() const { return m_info; }

private:
    QString m_infoPath;
    bool m_found = false;
    QVariantMap m_info;
};
