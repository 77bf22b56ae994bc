/*
 * Exposes what the Qt application object knows about itself, reading it afresh on each call and
 * storing nothing. The header declares the properties CONSTANT, so names, version and domain
 * should be set before bindings first read them.
 */
#include "shell/plugins/PackageInfoPlugin/PackageInfoPlugin.h"

#include <QGuiApplication>
#include <QStringList>

#include <algorithm>
#include <memory>

void PackageInfoPlugin::registerWithRegistrar(uiengine::PluginRegistrar* registrar) {
    registrar->publish(std::make_unique<PackageInfoPlugin>(registrar));
}

PackageInfoPlugin::PackageInfoPlugin(uiengine::PluginRegistrar*) {}

QString PackageInfoPlugin::appName() const {
    return QCoreApplication::applicationName();
}

QString PackageInfoPlugin::displayName() const {
    // Qt falls back to the application name when no display name was set.
    return QGuiApplication::applicationDisplayName();
}

QString PackageInfoPlugin::version() const {
    return QCoreApplication::applicationVersion();
}

QString PackageInfoPlugin::organizationName() const {
    return QCoreApplication::organizationName();
}

QString PackageInfoPlugin::organizationDomain() const {
    return QCoreApplication::organizationDomain();
}

QString PackageInfoPlugin::packageName() const {
    // Skipping empty parts makes an empty domain yield no parts at all, so the result has no
    // leading dot. For "tools.example.org" the parts are tools, example, org, which reverse to
    // org, example, tools before the name is appended.
    QStringList parts = organizationDomain().split(QLatin1Char('.'), Qt::SkipEmptyParts);
    std::reverse(parts.begin(), parts.end());
    parts << appName();
    return parts.join(QLatin1Char('.'));
}

QString PackageInfoPlugin::executablePath() const {
    return QCoreApplication::applicationFilePath();
}

qint64 PackageInfoPlugin::processId() const {
    return QCoreApplication::applicationPid();
}

// Built from the getters, so the map and the properties cannot disagree on how a value is derived.
QVariantMap PackageInfoPlugin::info() const {
    return QVariantMap{
        {QStringLiteral("appName"), appName()},
        {QStringLiteral("displayName"), displayName()},
        {QStringLiteral("version"), version()},
        {QStringLiteral("organizationName"), organizationName()},
        {QStringLiteral("organizationDomain"), organizationDomain()},
        {QStringLiteral("packageName"), packageName()},
        {QStringLiteral("executablePath"), executablePath()},
        {QStringLiteral("processId"), processId()},
    };
}
