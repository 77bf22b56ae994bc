/*
 * Reads and changes the state of the registrar's window, which is looked up anew for each call, so
 * that a missing window gives an empty or false answer and turns actions into no-ops. Changes are
 * not reported by the actions themselves, save for the always-on-top flag: an event filter on the
 * window turns its events into stateChanged. That way a change made by the user or the window
 * manager is reported as well.
 */
#include "shell/plugins/WindowManagerPlugin/WindowManagerPlugin.h"

#include <QEvent>
#include <QScreen>
#include <QWidget>

#include <memory>

void WindowManagerPlugin::registerWithRegistrar(uiengine::PluginRegistrar* registrar) {
    registrar->publish(std::make_unique<WindowManagerPlugin>(registrar));
}

// The registrar must not be null. The filter goes on the window that exists now; one that appears
// later gets none.
WindowManagerPlugin::WindowManagerPlugin(uiengine::PluginRegistrar* registrar)
    : m_registrar(registrar) {
    if (QWidget* w = window()) {
        w->installEventFilter(this);
    }
}

QWidget* WindowManagerPlugin::window() const {
    return m_registrar->window();
}

QString WindowManagerPlugin::title() const {
    const QWidget* w = window();
    return w != nullptr ? w->windowTitle() : QString();
}

void WindowManagerPlugin::setTitle(const QString& title) {
    if (QWidget* w = window()) {
        w->setWindowTitle(title);
    }
}

bool WindowManagerPlugin::isVisible() const {
    const QWidget* w = window();
    return w != nullptr && w->isVisible();
}

bool WindowManagerPlugin::isMinimized() const {
    const QWidget* w = window();
    return w != nullptr && w->isMinimized();
}

bool WindowManagerPlugin::isMaximized() const {
    const QWidget* w = window();
    return w != nullptr && w->isMaximized();
}

bool WindowManagerPlugin::isFullScreen() const {
    const QWidget* w = window();
    return w != nullptr && w->isFullScreen();
}

bool WindowManagerPlugin::isActive() const {
    const QWidget* w = window();
    return w != nullptr && w->isActiveWindow();
}

bool WindowManagerPlugin::isAlwaysOnTop() const {
    const QWidget* w = window();
    return w != nullptr && w->windowFlags().testFlag(Qt::WindowStaysOnTopHint);
}

void WindowManagerPlugin::setAlwaysOnTop(bool on) {
    QWidget* w = window();
    // Setting the same value again would hide and show the window for nothing.
    if (w == nullptr || on == isAlwaysOnTop()) {
        return;
    }
    // Changing a window's flags hides it; show it again if it was shown.
    const bool shown = w->isVisible();
    w->setWindowFlag(Qt::WindowStaysOnTopHint, on);
    if (shown) {
        w->show();
    }
    // The filter watches no event for a flag change as such, so the signal is sent here; a shown
    // window may add more through its hide and show events.
    emit stateChanged();
}

void WindowManagerPlugin::show() {
    if (QWidget* w = window()) {
        w->show();
    }
}

void WindowManagerPlugin::hide() {
    if (QWidget* w = window()) {
        w->hide();
    }
}

void WindowManagerPlugin::minimize() {
    if (QWidget* w = window()) {
        w->showMinimized();
    }
}

void WindowManagerPlugin::maximize() {
    if (QWidget* w = window()) {
        w->showMaximized();
    }
}

void WindowManagerPlugin::restore() {
    if (QWidget* w = window()) {
        w->showNormal();
    }
}

void WindowManagerPlugin::setFullScreen(bool on) {
    if (QWidget* w = window()) {
        if (on) {
            w->showFullScreen();
        } else {
            w->showNormal();
        }
    }
}

void WindowManagerPlugin::focus() {
    if (QWidget* w = window()) {
        w->raise();
        w->activateWindow();
    }
}

void WindowManagerPlugin::center() {
    QWidget* w = window();
    if (w == nullptr || w->screen() == nullptr) {
        return;
    }
    // The frame is centred, not the client area, because move() places the frame. With 1920x1040
    // available from (0, 0), an 800x600 frame goes to (560, 220).
    QRect frame = w->frameGeometry();
    frame.moveCenter(w->screen()->availableGeometry().center());
    w->move(frame.topLeft());
}

bool WindowManagerPlugin::close() {
    QWidget* w = window();
    return w != nullptr && w->close();
}

// One signal serves the whole set of properties, so it doesn't tell which one changed. The event
// is passed on, so the window still handles it.
bool WindowManagerPlugin::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
        case QEvent::WindowStateChange:
        case QEvent::WindowTitleChange:
        case QEvent::ActivationChange:
        case QEvent::Show:
        case QEvent::Hide:
            emit stateChanged();
            break;
        default:
            break;
    }
    return QObject::eventFilter(watched, event);
}
