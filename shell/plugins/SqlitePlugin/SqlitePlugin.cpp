#include "SqlitePlugin/SqlitePlugin.h"

#include <QDir>
#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QStandardPaths>

#include <memory>

namespace {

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

SqlitePlugin::SqlitePlugin(uiengine::PluginRegistrar*)
    : connectionName_(
          QStringLiteral("SqlitePlugin-%1").arg(reinterpret_cast<quintptr>(this), 0, 16)) {}

SqlitePlugin::~SqlitePlugin() {
    close();
}

bool SqlitePlugin::open(const QString& name) {
    close();
    const QString path = resolveDatabasePath(name);
    if (path.isEmpty()) {
        setError(QStringLiteral("bad database name: %1").arg(name));
        return false;
    }
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connectionName_);
        db.setDatabaseName(path);
        if (!db.open()) {
            setError(db.lastError().text());
            db = QSqlDatabase();
            QSqlDatabase::removeDatabase(connectionName_);
            return false;
        }
    }
    path_ = path;
    open_ = true;
    setError(QString());
    emit openChanged();
    return true;
}

void SqlitePlugin::close() {
    if (!QSqlDatabase::contains(connectionName_)) {
        return;
    }
    {
        QSqlDatabase db = QSqlDatabase::database(connectionName_, false);
        db.close();
    }
    // No handle to the connection may be alive here.
    QSqlDatabase::removeDatabase(connectionName_);
    const bool wasOpen = open_;
    open_ = false;
    path_.clear();
    if (wasOpen) {
        emit openChanged();
    }
}

int SqlitePlugin::execute(const QString& sql, const QVariantList& values) {
    if (!open_) {
        setError(QStringLiteral("no database is open"));
        return -1;
    }
    QSqlQuery q(QSqlDatabase::database(connectionName_, false));
    if (!q.prepare(sql)) {
        setError(q.lastError().text());
        return -1;
    }
    for (const QVariant& value : values) {
        q.addBindValue(value);
    }
    if (!q.exec()) {
        setError(q.lastError().text());
        return -1;
    }
    lastInsertId_ = q.lastInsertId();
    setError(QString());
    return q.numRowsAffected();
}

QVariantList SqlitePlugin::query(const QString& sql, const QVariantList& values) {
    QVariantList rows;
    if (!open_) {
        setError(QStringLiteral("no database is open"));
        return rows;
    }
    QSqlQuery q(QSqlDatabase::database(connectionName_, false));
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
            row.insert(record.fieldName(i), record.value(i));
        }
        rows.append(row);
    }
    setError(QString());
    return rows;
}

void SqlitePlugin::setError(const QString& text) {
    if (text != lastError_) {
        lastError_ = text;
        emit lastErrorChanged();
    }
}
