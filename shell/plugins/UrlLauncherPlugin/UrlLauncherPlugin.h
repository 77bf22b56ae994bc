// URL launching: hands a URL to the desktop (the web browser, the mail program, the file
// manager, or a handler the application installed for the URL's scheme).
#pragma once

#include "shell/engine/UIEngine/PluginRegistrar.h"

#include <QObject>

class UrlLauncherPlugin : public QObject {
    Q_OBJECT

public:
    static void registerWithRegistrar(uiengine::PluginRegistrar* registrar);
    explicit UrlLauncherPlugin(uiengine::PluginRegistrar* registrar = nullptr);

    // True for a well-formed absolute URL (one with a scheme).
    Q_INVOKABLE bool canLaunch(const QString& url) const;
    // False for a URL canLaunch refuses or one the desktop could not open.
    Q_INVOKABLE bool launch(const QString& url);
};
