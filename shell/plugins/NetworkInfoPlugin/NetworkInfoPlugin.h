// Network information: the host's name and its network interfaces with their addresses.
#pragma once

#include "shell/engine/UIEngine/PluginRegistrar.h"

#include <QObject>
#include <QVariantList>

class NetworkInfoPlugin : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString hostName READ hostName CONSTANT)

public:
    static void registerWithRegistrar(uiengine::PluginRegistrar* registrar);
    explicit NetworkInfoPlugin(uiengine::PluginRegistrar* registrar = nullptr);

    QString hostName() const;

    // One map per interface: name, humanReadableName, hardwareAddress, up, running, loopback,
    // mtu, and addresses (a list of maps: ip, prefixLength, protocol "IPv4" or "IPv6").
    Q_INVOKABLE QVariantList interfaces() const;
    // The addresses of interfaces that are up and not loopback, as text.
    Q_INVOKABLE QStringList externalAddresses() const;
};
