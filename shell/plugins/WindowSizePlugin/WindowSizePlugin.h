// Window sizing: the window's frame, content size and size limits, for the UI bundle to read
// and change.
#pragma once

#include "shell/engine/UIEngine/PluginRegistrar.h"

#include <QObject>
#include <QRect>
#include <QSize>

class WindowSizePlugin : public QObject {
    Q_OBJECT
    Q_PROPERTY(QRect frame READ frame NOTIFY geometryChanged)
    Q_PROPERTY(QRect contentRect READ contentRect NOTIFY geometryChanged)
    Q_PROPERTY(QSize contentSize READ contentSize NOTIFY geometryChanged)
    Q_PROPERTY(QSize minimumSize READ minimumSize NOTIFY geometryChanged)
    Q_PROPERTY(QSize maximumSize READ maximumSize NOTIFY geometryChanged)

public:
    static void registerWithRegistrar(uiengine::PluginRegistrar* registrar);
    explicit WindowSizePlugin(uiengine::PluginRegistrar* registrar);

    // The frame includes the decorations; the content rectangle is the client area.
    QRect frame() const;
    QRect contentRect() const;
    QSize contentSize() const;
    QSize minimumSize() const;
    QSize maximumSize() const;

    // Each returns false when there is no window or the size is not positive.
    Q_INVOKABLE bool setContentSize(int width, int height);
    Q_INVOKABLE bool setFrame(int x, int y, int width, int height);
    Q_INVOKABLE bool setMinimumSize(int width, int height);
    Q_INVOKABLE bool setMaximumSize(int width, int height);

signals:
    void geometryChanged();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QWidget* window() const;
    uiengine::PluginRegistrar* m_registrar;
};
