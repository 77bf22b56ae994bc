/*
 * Filters the window's events so that a close is ignored and reported while interception is on,
 * unless confirmClose itself is making it.
 */
#include "shell/plugins/WindowClosePlugin/WindowClosePlugin.h"

#include <QEvent>
#include <QWidget>

#include <memory>

void WindowClosePlugin::registerWithRegistrar(uiengine::PluginRegistrar* registrar) {
    registrar->publish(std::make_unique<WindowClosePlugin>(registrar));
}

// The registrar must not be null. If it has no window yet, no filter is set later.
WindowClosePlugin::WindowClosePlugin(uiengine::PluginRegistrar* registrar)
    : m_registrar(registrar) {
    if (QWidget* window = m_registrar->window()) {
        window->installEventFilter(this);
    }
}

void WindowClosePlugin::setInterceptClose(bool on) {
    if (on != m_intercept) {
        m_intercept = on;
        emit interceptCloseChanged();
    }
}

bool WindowClosePlugin::confirmClose() {
    QWidget* window = m_registrar->window();
    if (window == nullptr) {
        return false;
    }
    // close() delivers its event before it returns, so the flag covers just this attempt.
    m_confirming = true;
    const bool closed = window->close();
    m_confirming = false;
    return closed;
}

bool WindowClosePlugin::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::Close && m_intercept && !m_confirming) {
        event->ignore();
        emit closeRequested();
        return true;
    }
    return QObject::eventFilter(watched, event);
}
