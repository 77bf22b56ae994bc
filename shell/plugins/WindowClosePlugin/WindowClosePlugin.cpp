#include "WindowClosePlugin/WindowClosePlugin.h"

#include <QEvent>
#include <QWidget>

#include <memory>

void WindowClosePlugin::registerWithRegistrar(uiengine::PluginRegistrar* registrar) {
    registrar->publish(std::make_unique<WindowClosePlugin>(registrar));
}

WindowClosePlugin::WindowClosePlugin(uiengine::PluginRegistrar* registrar) : registrar_(registrar) {
    if (QWidget* window = registrar_->window()) {
        window->installEventFilter(this);
    }
}

void WindowClosePlugin::setInterceptClose(bool on) {
    if (on != intercept_) {
        intercept_ = on;
        emit interceptCloseChanged();
    }
}

bool WindowClosePlugin::confirmClose() {
    QWidget* window = registrar_->window();
    if (window == nullptr) {
        return false;
    }
    confirming_ = true;
    const bool closed = window->close();
    confirming_ = false;
    return closed;
}

bool WindowClosePlugin::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::Close && intercept_ && !confirming_) {
        event->ignore();
        emit closeRequested();
        return true;
    }
    return QObject::eventFilter(watched, event);
}
