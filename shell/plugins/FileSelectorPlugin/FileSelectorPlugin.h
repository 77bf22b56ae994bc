// File selection dialogs. Each call opens a dialog over the window and returns at once with a
// request number; `finished` later reports the request's chosen paths (none when cancelled).
#pragma once

#include "shell/engine/UIEngine/PluginRegistrar.h"

#include <QObject>
#include <QStringList>

class QFileDialog;

class FileSelectorPlugin : public QObject {
    Q_OBJECT

public:
    static void registerWithRegistrar(uiengine::PluginRegistrar* registrar);
    explicit FileSelectorPlugin(uiengine::PluginRegistrar* registrar);

    // Name filters as Qt writes them, e.g. "Images (*.png *.jpg)".
    Q_INVOKABLE int openFile(const QString& title, const QStringList& nameFilters = {});
    Q_INVOKABLE int openFiles(const QString& title, const QStringList& nameFilters = {});
    Q_INVOKABLE int saveFile(const QString& title, const QString& suggestedName = {});
    Q_INVOKABLE int chooseDirectory(const QString& title);

signals:
    void finished(int request, const QStringList& paths);

private:
    int start(QFileDialog* dialog);
    uiengine::PluginRegistrar* m_registrar;
    int m_lastRequest = 0;
};
