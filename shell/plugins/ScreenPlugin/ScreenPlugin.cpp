/*
 * Describes the screens as maps and merges the screen events it follows into one parameterless
 * signal. The constructor subscribes to the application for added, removed and changed primary
 * screens, and to each screen for its geometry. Receivers of screensChanged are not told what
 * changed and read the properties again.
 */
#include "shell/plugins/ScreenPlugin/ScreenPlugin.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

#include <memory>

void ScreenPlugin::registerWithRegistrar(uiengine::PluginRegistrar* registrar) {
    registrar->publish(std::make_unique<ScreenPlugin>(registrar));
}

ScreenPlugin::ScreenPlugin(uiengine::PluginRegistrar* registrar) : m_registrar(registrar) {
    // A QGuiApplication must exist before the plugin is constructed, since its signals are
    // connected here.
    auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    connect(app, &QGuiApplication::screenAdded, this, [this](QScreen* screen) {
        // Geometry signals belong to the individual screen, so one plugged in later needs its own
        // connections. Removal needs no counterpart, because Qt drops the connections when the
        // screen object is destroyed.
        watch(screen);
        emit screensChanged();
    });
    connect(app, &QGuiApplication::screenRemoved, this, &ScreenPlugin::screensChanged);
    connect(app, &QGuiApplication::primaryScreenChanged, this, &ScreenPlugin::screensChanged);
    // screenAdded does not fire for screens that are already present, so these are watched here.
    for (QScreen* screen : QGuiApplication::screens()) {
        watch(screen);
    }
}

void ScreenPlugin::watch(QScreen* screen) {
    connect(screen, &QScreen::geometryChanged, this, &ScreenPlugin::screensChanged);
    // The available area can change alone, for example when a panel or taskbar is resized.
    connect(screen, &QScreen::availableGeometryChanged, this, &ScreenPlugin::screensChanged);
}

QVariantMap ScreenPlugin::describe(const QScreen* screen) {
    // Reached when there is no primary screen; callers get an empty map.
    if (screen == nullptr) {
        return {};
    }
    return QVariantMap{
        {QStringLiteral("name"), screen->name()},
        {QStringLiteral("manufacturer"), screen->manufacturer()},
        {QStringLiteral("model"), screen->model()},
        {QStringLiteral("geometry"), screen->geometry()},
        {QStringLiteral("availableGeometry"), screen->availableGeometry()},
        {QStringLiteral("size"), screen->size()},
        {QStringLiteral("physicalSize"), screen->physicalSize()},
        {QStringLiteral("devicePixelRatio"), screen->devicePixelRatio()},
        {QStringLiteral("logicalDpi"), screen->logicalDotsPerInch()},
        {QStringLiteral("refreshRate"), screen->refreshRate()},
        {QStringLiteral("depth"), screen->depth()},
        {QStringLiteral("primary"), screen == QGuiApplication::primaryScreen()},
    };
}

QVariantList ScreenPlugin::screens() const {
    QVariantList result;
    for (const QScreen* screen : QGuiApplication::screens()) {
        result.append(describe(screen));
    }
    return result;
}

QVariantMap ScreenPlugin::primaryScreen() const {
    return describe(QGuiApplication::primaryScreen());
}

QVariantMap ScreenPlugin::windowScreen() const {
    // The window is looked up on each call, so the answer follows a window that moves to another
    // screen. Both a null registrar and a null window lead to the primary screen.
    const QWidget* window = m_registrar != nullptr ? m_registrar->window() : nullptr;
    return describe(window != nullptr ? window->screen() : QGuiApplication::primaryScreen());
}
