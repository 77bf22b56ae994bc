// Screen information: the screens, the primary screen and the screen that shows the window.
#pragma once

#include "shell/engine/UIEngine/PluginRegistrar.h"

#include <QObject>
#include <QVariantList>
#include <QVariantMap>

class QScreen;

class ScreenPlugin : public QObject {
    Q_OBJECT
    Q_PROPERTY(QVariantList screens READ screens NOTIFY screensChanged)
    Q_PROPERTY(QVariantMap primaryScreen READ primaryScreen NOTIFY screensChanged)

public:
    static void registerWithRegistrar(uiengine::PluginRegistrar* registrar);
    explicit ScreenPlugin(uiengine::PluginRegistrar* registrar = nullptr);

    // One map per screen: name, manufacturer, model, geometry, availableGeometry (rects),
    // size (the geometry's size), physicalSize (millimetres), devicePixelRatio, logicalDpi,
    // refreshRate, depth, primary.
    QVariantList screens() const;
    QVariantMap primaryScreen() const;
    // The screen of the window (the primary screen without a window).
    Q_INVOKABLE QVariantMap windowScreen() const;

    static QVariantMap describe(const QScreen* screen);

signals:
    void screensChanged();

private:
    void watch(QScreen* screen);
    uiengine::PluginRegistrar* m_registrar;
};
