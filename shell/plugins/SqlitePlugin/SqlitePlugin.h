// An embedded SQLite database (Qt SQL's QSQLITE driver). The bundle opens a database by name
// (a file below the application's data directory), by absolute path, or ":memory:", then runs
// statements with positional parameters ("?") bound from a list.
#pragma once

#include "shell/engine/UIEngine/PluginRegistrar.h"

#include <QObject>
#include <QVariant>
#include <QVariantList>

class SqlitePlugin : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isOpen READ isOpen NOTIFY openChanged)
    Q_PROPERTY(QString databasePath READ databasePath NOTIFY openChanged)
    Q_PROPERTY(QString lastError READ lastError NOTIFY lastErrorChanged)

public:
    static void registerWithRegistrar(uiengine::PluginRegistrar* registrar);
    explicit SqlitePlugin(uiengine::PluginRegistrar* registrar = nullptr);
    ~SqlitePlugin() override;

    // A plain name ("notes" or "notes.sqlite"; ".sqlite" is added when there is no suffix) is
    // a file in the application's data directory, made if missing; a name holding a '/' must
    // be an absolute path. Closes the database opened before.
    Q_INVOKABLE bool open(const QString& name);
    Q_INVOKABLE void close();

    // Runs a statement; returns the number of rows it changed, -1 on failure.
    Q_INVOKABLE int execute(const QString& sql, const QVariantList& values = {});
    // Runs a query; one map per row, column name to value. Empty on failure (see lastError).
    Q_INVOKABLE QVariantList query(const QString& sql, const QVariantList& values = {});
    // The row id of the last inserted row.
    Q_INVOKABLE QVariant lastInsertId() const { return m_lastInsertId; }

    bool isOpen() const { return m_open; }
    QString databasePath() const { return m_path; }
    QString lastError() const { return m_lastError; }

signals:
    void openChanged();
    void lastErrorChanged();

private:
    void setError(const QString& text);
    QString m_connectionName;
    QString m_path;
    bool m_open = false;
    QVariant m_lastInsertId;
    QString m_lastError;
};
