/*
 * Reads the [Bundle] group of an INI file into a map once, during construction, and the getters
 * answer from that map. A missing or unreadable file leaves the map empty, so the texts come back
 * empty and later edits to the file go unseen.
 */
#include "shell/plugins/BundleInfoPlugin/BundleInfoPlugin.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QSettings>

#include <memory>

void BundleInfoPlugin::registerWithRegistrar(uiengine::PluginRegistrar* registrar) {
    registrar->publish(std::make_unique<BundleInfoPlugin>(registrar));
}

QString BundleInfoPlugin::defaultInfoPath() {
    // cleanPath folds the "..", so an executable in /opt/App/bin gives
    // /opt/App/Resources/Info.ini.
    return QDir::cleanPath(QCoreApplication::applicationDirPath() +
                           QStringLiteral("/../Resources/Info.ini"));
}

BundleInfoPlugin::BundleInfoPlugin(uiengine::PluginRegistrar* registrar)
    : BundleInfoPlugin(registrar, defaultInfoPath()) {}

BundleInfoPlugin::BundleInfoPlugin(uiengine::PluginRegistrar*, const QString& infoPath)
    : m_infoPath(infoPath) {
    if (!QFileInfo(m_infoPath).isFile()) {
        return;
    }
    QSettings settings(m_infoPath, QSettings::IniFormat);
    if (settings.status() != QSettings::NoError) {
        return;
    }
    settings.beginGroup(QStringLiteral("Bundle"));
    for (const QString& key : settings.childKeys()) {
        m_info.insert(key, settings.value(key));
    }
    // A readable file without keys in the group counts as not found.
    m_found = !m_info.isEmpty();
}
