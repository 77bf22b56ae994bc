/*
 * Opens Qt file dialogs without blocking the caller. Each public method creates and configures its
 * own dialog, then passes it to start(), which numbers the request, wires up the answer and shows
 * the dialog. The number is what ties a later finished signal to its call, since several requests
 * may be pending.
 */
#include "shell/plugins/FileSelectorPlugin/FileSelectorPlugin.h"

#include <QFileDialog>

#include <memory>

void FileSelectorPlugin::registerWithRegistrar(uiengine::PluginRegistrar* registrar) {
    registrar->publish(std::make_unique<FileSelectorPlugin>(registrar));
}

FileSelectorPlugin::FileSelectorPlugin(uiengine::PluginRegistrar* registrar)
    : m_registrar(registrar) {}

int FileSelectorPlugin::openFile(const QString& title, const QStringList& nameFilters) {
    // The registrar is dereferenced here without a check, so it must be non-null and must outlive
    // the plugin.
    auto* dialog = new QFileDialog(m_registrar->window(), title);
    dialog->setFileMode(QFileDialog::ExistingFile);
    if (!nameFilters.isEmpty()) {
        dialog->setNameFilters(nameFilters);
    }
    return start(dialog);
}

int FileSelectorPlugin::openFiles(const QString& title, const QStringList& nameFilters) {
    auto* dialog = new QFileDialog(m_registrar->window(), title);
    dialog->setFileMode(QFileDialog::ExistingFiles);
    if (!nameFilters.isEmpty()) {
        dialog->setNameFilters(nameFilters);
    }
    return start(dialog);
}

int FileSelectorPlugin::saveFile(const QString& title, const QString& suggestedName) {
    auto* dialog = new QFileDialog(m_registrar->window(), title);
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    // AnyFile lets the user enter a name that does not exist yet.
    dialog->setFileMode(QFileDialog::AnyFile);
    if (!suggestedName.isEmpty()) {
        dialog->selectFile(suggestedName);
    }
    return start(dialog);
}

int FileSelectorPlugin::chooseDirectory(const QString& title) {
    auto* dialog = new QFileDialog(m_registrar->window(), title);
    dialog->setFileMode(QFileDialog::Directory);
    dialog->setOption(QFileDialog::ShowDirsOnly);
    return start(dialog);
}

int FileSelectorPlugin::start(QFileDialog* dialog) {
    // Pre-increment makes the first request 1, so 0 is never the number of an early request.
    const int request = ++m_lastRequest;
    dialog->setObjectName(QStringLiteral("FileSelectorPlugin.dialog"));
    // The dialog belongs to the window (or, without one, deletes itself once answered).
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    // Deletion on close is deferred to the event loop, so the dialog can still be asked for its
    // files here. With this as the context, the connection ends with the plugin.
    connect(dialog, &QDialog::finished, this, [this, dialog, request](int result) {
        emit finished(request,
                      result == QDialog::Accepted ? dialog->selectedFiles() : QStringList());
    });
    dialog->open();
    return request;
}
