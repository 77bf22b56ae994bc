/*
 * Hands a URL to the desktop after a strict check that it parses and has a scheme.
 */
#include "shell/plugins/UrlLauncherPlugin/UrlLauncherPlugin.h"

#include <QDesktopServices>
#include <QUrl>

#include <memory>

void UrlLauncherPlugin::registerWithRegistrar(uiengine::PluginRegistrar* registrar) {
    registrar->publish(std::make_unique<UrlLauncherPlugin>(registrar));
}

UrlLauncherPlugin::UrlLauncherPlugin(uiengine::PluginRegistrar*) {}

bool UrlLauncherPlugin::canLaunch(const QString& url) const {
    // Strict mode refuses malformed text instead of repairing it; "mailto:x" passes, while
    // "docs/x" has no scheme and fails.
    const QUrl parsed(url, QUrl::StrictMode);
    return parsed.isValid() && !parsed.isRelative() && !parsed.scheme().isEmpty();
}

bool UrlLauncherPlugin::launch(const QString& url) {
    if (!canLaunch(url)) {
        return false;
    }
    return QDesktopServices::openUrl(QUrl(url, QUrl::StrictMode));
}
