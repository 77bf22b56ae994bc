// Window-close interception: while `interceptClose` is on, an attempt to close the window
// (its close button, the window manager, a plug-in) is held back and reported through
// `closeRequested`; the UI bundle then calls confirmClose() to let it go through, or nothing.
#pragma once

#include "shell/engine/UIEngine/PluginRegistrar.h"

#include <QObject>

class WindowClosePlugin : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool interceptClose READ interceptClose WRITE setInterceptClose NOTIFY
                   interceptCloseChanged)

public:
    static void registerWithRegistrar(uiengine::PluginRegistrar* registrar);
    explicit WindowClosePlugin(uiengine::PluginRegistrar* registrar);

    bool interceptClose() const { return m_intercept; }
    void setInterceptClose(bool on);

    // Closes the window now, past the interception. False when there is no window or something
    // else refused the close.
    Q_INVOKABLE bool confirmClose();

signals:
    void closeRequested();
    void interceptCloseChanged();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    uiengine::PluginRegistrar* m_registrar;
    bool m_intercept = false;
    bool m_confirming = false;
};
