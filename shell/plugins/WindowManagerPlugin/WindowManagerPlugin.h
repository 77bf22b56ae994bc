// Window management: the window's title and state (shown, minimised, maximised, full screen,
// active, kept on top) and the actions that change them, closing included.
#pragma once

#include "shell/engine/UIEngine/PluginRegistrar.h"

#include <QObject>

class QWidget;

class WindowManagerPlugin : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString title READ title WRITE setTitle NOTIFY stateChanged)
    Q_PROPERTY(bool visible READ isVisible NOTIFY stateChanged)
    Q_PROPERTY(bool minimized READ isMinimized NOTIFY stateChanged)
    Q_PROPERTY(bool maximized READ isMaximized NOTIFY stateChanged)
    Q_PROPERTY(bool fullScreen READ isFullScreen NOTIFY stateChanged)
    Q_PROPERTY(bool active READ isActive NOTIFY stateChanged)
    Q_PROPERTY(bool alwaysOnTop READ isAlwaysOnTop WRITE setAlwaysOnTop NOTIFY stateChanged)

public:
    static void registerWithRegistrar(uiengine::PluginRegistrar* registrar);
    explicit WindowManagerPlugin(uiengine::PluginRegistrar* registrar);

    QString title() const;
    void setTitle(const QString& title);
    bool isVisible() const;
    bool isMinimized() const;
    bool isMaximized() const;
    bool isFullScreen() const;
    bool isActive() const;
    bool isAlwaysOnTop() const;
    void setAlwaysOnTop(bool on);

    Q_INVOKABLE void show();
    Q_INVOKABLE void hide();
    Q_INVOKABLE void minimize();
    Q_INVOKABLE void maximize();
    Q_INVOKABLE void restore();
    Q_INVOKABLE void setFullScreen(bool on);
    Q_INVOKABLE void focus();
    // Centres the window on its screen's available area.
    Q_INVOKABLE void center();
    // Asks the window to close, as its close button does. False when it stays open.
    Q_INVOKABLE bool close();

signals:
    void stateChanged();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QWidget* window() const;
    uiengine::PluginRegistrar* m_registrar;
};
