/*
 * Queries the operating system through Qt for the host name and the network interfaces. Nothing is
 * cached: each call takes a fresh snapshot, and no signal tells of changes, so callers have to ask
 * again. The interface list is unfiltered, while the external addresses come from a filtered pass
 * over the same source.
 */
#include "shell/plugins/NetworkInfoPlugin/NetworkInfoPlugin.h"

#include <QHostInfo>
#include <QNetworkInterface>

#include <memory>

void NetworkInfoPlugin::registerWithRegistrar(uiengine::PluginRegistrar* registrar) {
    registrar->publish(std::make_unique<NetworkInfoPlugin>(registrar));
}

NetworkInfoPlugin::NetworkInfoPlugin(uiengine::PluginRegistrar*) {}

QString NetworkInfoPlugin::hostName() const {
    return QHostInfo::localHostName();
}

QVariantList NetworkInfoPlugin::interfaces() const {
    QVariantList result;
    for (const QNetworkInterface& nic : QNetworkInterface::allInterfaces()) {
        // Stays empty for an interface without addresses, which is still listed.
        QVariantList addresses;
        for (const QNetworkAddressEntry& entry : nic.addressEntries()) {
            const QHostAddress ip = entry.ip();
            // An address whose protocol is not IPv6 is labelled IPv4; there is no third value.
            addresses.append(QVariantMap{
                {QStringLiteral("ip"), ip.toString()},
                {QStringLiteral("prefixLength"), entry.prefixLength()},
                {QStringLiteral("protocol"), ip.protocol() == QAbstractSocket::IPv6Protocol
                                                 ? QStringLiteral("IPv6")
                                                 : QStringLiteral("IPv4")},
            });
        }
        const auto flags = nic.flags();
        result.append(QVariantMap{
            {QStringLiteral("name"), nic.name()},
            {QStringLiteral("humanReadableName"), nic.humanReadableName()},
            {QStringLiteral("hardwareAddress"), nic.hardwareAddress()},
            {QStringLiteral("up"), flags.testFlag(QNetworkInterface::IsUp)},
            {QStringLiteral("running"), flags.testFlag(QNetworkInterface::IsRunning)},
            {QStringLiteral("loopback"), flags.testFlag(QNetworkInterface::IsLoopBack)},
            {QStringLiteral("mtu"), nic.maximumTransmissionUnit()},
            {QStringLiteral("addresses"), addresses},
        });
    }
    return result;
}

QStringList NetworkInfoPlugin::externalAddresses() const {
    QStringList result;
    for (const QNetworkInterface& nic : QNetworkInterface::allInterfaces()) {
        const auto flags = nic.flags();
        // Only the up flag is tested, not the running flag, so an interface that is enabled but
        // has no link still contributes its addresses.
        if (!flags.testFlag(QNetworkInterface::IsUp) ||
            flags.testFlag(QNetworkInterface::IsLoopBack)) {
            continue;
        }
        for (const QNetworkAddressEntry& entry : nic.addressEntries()) {
            // Private and link-local addresses are kept too; external here means no more than not
            // on a loopback interface. The text of a link-local IPv6 address may carry a scope
            // suffix after a percent sign.
            result << entry.ip().toString();
        }
    }
    return result;
}
