/*
 * Reads and sets the window's geometry and size limits through the registrar's window, looked up
 * for each call. Without a window the getters give null rectangles or invalid sizes and the
 * setters return false. Moves and resizes are reported by the event filter, limit changes by their
 * setters.
 */
#include "shell/plugins/WindowSizePlugin/WindowSizePlugin.h"

#include <QEvent>
#include <QWidget>

#include <memory>

void WindowSizePlugin::registerWithRegistrar(uiengine::PluginRegistrar* registrar) {
    registrar->publish(std::make_unique<WindowSizePlugin>(registrar));
}

WindowSizePlugin::WindowSizePlugin(uiengine::PluginRegistrar* registrar) : m_registrar(registrar) {
    if (QWidget* w = window()) {
        w->installEventFilter(this);
    }
}

QWidget* WindowSizePlugin::window() const {
    return m_registrar->window();
}

QRect WindowSizePlugin::frame() const {
    const QWidget* w = window();
    return w != nullptr ? w->frameGeometry() : QRect();
}

QRect WindowSizePlugin::contentRect() const {
    const QWidget* w = window();
    return w != nullptr ? w->geometry() : QRect();
}

QSize WindowSizePlugin::contentSize() const {
    const QWidget* w = window();
    return w != nullptr ? w->size() : QSize();
}

QSize WindowSizePlugin::minimumSize() const {
    const QWidget* w = window();
    return w != nullptr ? w->minimumSize() : QSize();
}

QSize WindowSizePlugin::maximumSize() const {
    const QWidget* w = window();
    return w != nullptr ? w->maximumSize() : QSize();
}

bool WindowSizePlugin::setContentSize(int width, int height) {
    QWidget* w = window();
    if (w == nullptr || width <= 0 || height <= 0) {
        return false;
    }
    // True means the request was made: Qt still clamps the size to the window's limits.
    w->resize(width, height);
    return true;
}

bool WindowSizePlugin::setFrame(int x, int y, int width, int height) {
    QWidget* w = window();
    if (w == nullptr || width <= 0 || height <= 0) {
        return false;
    }
    // move() places a top-level window's frame, resize() sizes its client area.
    const QSize decorations = w->frameGeometry().size() - w->geometry().size();
    w->move(x, y);
    // The decorations are taken off the wanted frame size. If the frame is 816x639 around an
    // 800x600 client area, they are 16x39, and a wanted frame of 1016x739 resizes the client area
    // to 1000x700.
    w->resize(QSize(width, height) - decorations);
    return true;
}

bool WindowSizePlugin::setMinimumSize(int width, int height) {
    QWidget* w = window();
    // Zero is accepted here, unlike in the other setters, and means no lower limit.
    if (w == nullptr || width < 0 || height < 0) {
        return false;
    }
    w->setMinimumSize(width, height);
    // New limits need not resize the window, so the filter might see no event.
    emit geometryChanged();
    return true;
}

bool WindowSizePlugin::setMaximumSize(int width, int height) {
    QWidget* w = window();
    if (w == nullptr || width <= 0 || height <= 0) {
        return false;
    }
    w->setMaximumSize(width, height);
    emit geometryChanged();
    return true;
}

bool WindowSizePlugin::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::Resize || event->type() == QEvent::Move) {
        emit geometryChanged();
    }
    return QObject::eventFilter(watched, event);
}
