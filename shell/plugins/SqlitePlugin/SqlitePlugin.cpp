/*
 * Keeps one SQLite database open at a time and runs statements on it with values bound by
 * position. Opening turns a name into a path and registers a Qt connection under a name unique to
 * the object; execute and query look that connection up afresh, so no member holds a handle that
 * would block its removal in close. Failures are kept as text in the last error, which the next
 * successful call clears.
 */
#include "shell/plugins/SqlitePlugin/SqlitePlugin.h"

#include <QDir>
#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QStandardPaths>

#include <memory>

namespace {

// Gives an empty string for a name it refuses. "notes" becomes notes.sqlite in the data directory,
// "notes.db" keeps its suffix, "/a/../b.db" becomes "/b.db", and "a/b" is refused because it is
// relative.
QString resolveDatabasePath(const QString& name) {
    if (name == QLatin1String(":memory:")) {
        return name;
    }
    if (name.contains(QLatin1Char('/'))) {
        return QDir::isAbsolutePath(name) ? QDir::cleanPath(name) : QString();
    }
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String("..")) {
        return QString();
    }
    const QString dir = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    if (dir.isEmpty() || !QDir().mkpath(dir)) {
        return QString();
    }
    const QString file =
        QFileInfo(name).suffix().isEmpty() ? name + QStringLiteral(".sqlite") : name;
    return dir + QLatin1Char('/') + file;
}

}  // namespace

void SqlitePlugin::registerWithRegistrar(uiengine::PluginRegistrar* registrar) {
    registrar->publish(std::make_unique<SqlitePlugin>(registrar));
}

// The object's address, in hexadecimal, keeps the connection names of objects alive at the same
// time apart; Qt replaces a connection whose name is added again.
SqlitePlugin::SqlitePlugin(uiengine::PluginRegistrar*)
    : m_connectionName(
          QStringLiteral("SqlitePlugin-%1").arg(reinterpret_cast<quintptr>(this), 0, 16)) {}

SqlitePlugin::~SqlitePlugin() {
    close();
}

bool SqlitePlugin::open(const QString& name) {
    // The old database goes before the new name is checked, so a failed open leaves none open.
    close();
    const QString path = resolveDatabasePath(name);
    if (path.isEmpty()) {
        setError(QStringLiteral("bad database name: %1").arg(name));
        return false;
    }
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_connectionName);
        db.setDatabaseName(path);
        if (!db.open()) {
            setError(db.lastError().text());
            // The local handle must let go first: Qt expects no handle in use when a connection is
            // removed.
            db = QSqlDatabase();
            QSqlDatabase::removeDatabase(m_connectionName);
            return false;
        }
    }
    m_path = path;
    m_open = true;
    setError(QString());
    emit openChanged();
    return true;
}

void SqlitePlugin::close() {
    // Without a registered connection a repeated close does nothing and sends no signal.
    if (!QSqlDatabase::contains(m_connectionName)) {
        return;
    }
    {
        // The false keeps the lookup from opening a closed connection.
        QSqlDatabase db = QSqlDatabase::database(m_connectionName, false);
        db.close();
    }
    // No handle to the connection may be alive here.
    QSqlDatabase::removeDatabase(m_connectionName);
    const bool wasOpen = m_open;
    m_open = false;
    m_path.clear();
    if (wasOpen) {
        emit openChanged();
    }
}

int SqlitePlugin::execute(const QString& sql, const QVariantList& values) {
    if (!m_open) {
        setError(QStringLiteral("no database is open"));
        return -1;
    }
    QSqlQuery q(QSqlDatabase::database(m_connectionName, false));
    if (!q.prepare(sql)) {
        setError(q.lastError().text());
        return -1;
    }
    // Values fill the placeholders in list order.
    for (const QVariant& value : values) {
        q.addBindValue(value);
    }
    if (!q.exec()) {
        setError(q.lastError().text());
        return -1;
    }
    m_lastInsertId = q.lastInsertId();
    setError(QString());
    return q.numRowsAffected();
}

QVariantList SqlitePlugin::query(const QString& sql, const QVariantList& values) {
    QVariantList rows;
    if (!m_open) {
        setError(QStringLiteral("no database is open"));
        return rows;
    }
    QSqlQuery q(QSqlDatabase::database(m_connectionName, false));
    q.setForwardOnly(true);
    if (!q.prepare(sql)) {
        setError(q.lastError().text());
        return rows;
    }
    for (const QVariant& value : values) {
        q.addBindValue(value);
    }
    if (!q.exec()) {
        setError(q.lastError().text());
        return rows;
    }
    while (q.next()) {
        const QSqlRecord record = q.record();
        QVariantMap row;
        for (int i = 0; i < record.count(); ++i) {
            // Columns that share a name share one entry and the last wins: SELECT 1 AS a, 2 AS a
            // gives a = 2.
            row.insert(record.fieldName(i), record.value(i));
        }
        rows.append(row);
    }
    setError(QString());
    return rows;
}

void SqlitePlugin::setError(const QString& text) {
    if (text != m_lastError) {
        m_lastError = text;
        emit lastErrorChanged();
    }
}
