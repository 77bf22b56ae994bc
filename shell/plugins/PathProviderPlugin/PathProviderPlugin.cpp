/*
 * Maps fixed kind names to Qt's standard writable locations through one table, which drives the
 * lookup, the list of names and the combined map. Adding a row is therefore enough to support
 * another kind.
 */
#include "shell/plugins/PathProviderPlugin/PathProviderPlugin.h"

#include <QDir>
#include <QStandardPaths>

#include <memory>
#include <utility>

namespace {

struct Kind {
    const char* name;
    QStandardPaths::StandardLocation location;
    // True for directories that path() creates on request; the others are reported whether or not
    // they exist.
    bool create;
};

constexpr Kind kKinds[] = {
    {"temporary", QStandardPaths::TempLocation, false},
    {"home", QStandardPaths::HomeLocation, false},
    {"documents", QStandardPaths::DocumentsLocation, false},
    {"downloads", QStandardPaths::DownloadLocation, false},
    {"desktop", QStandardPaths::DesktopLocation, false},
    {"pictures", QStandardPaths::PicturesLocation, false},
    {"music", QStandardPaths::MusicLocation, false},
    {"movies", QStandardPaths::MoviesLocation, false},
    {"applicationSupport", QStandardPaths::AppDataLocation, true},
    {"applicationCache", QStandardPaths::CacheLocation, true},
    {"applicationConfig", QStandardPaths::AppConfigLocation, true},
};

}  // namespace

void PathProviderPlugin::registerWithRegistrar(uiengine::PluginRegistrar* registrar) {
    registrar->publish(std::make_unique<PathProviderPlugin>(registrar));
}

PathProviderPlugin::PathProviderPlugin(uiengine::PluginRegistrar*) {}

QString PathProviderPlugin::path(const QString& kind) const {
    for (const Kind& k : kKinds) {
        // The match is exact and case-sensitive: "Home" finds nothing.
        if (kind != QLatin1String(k.name)) {
            continue;
        }
        const QString dir = QStandardPaths::writableLocation(k.location);
        // mkpath succeeds when the directory already exists. A failed creation returns an empty
        // string, just like an unknown kind.
        if (k.create && !dir.isEmpty() && !QDir().mkpath(dir)) {
            return QString();
        }
        return dir;
    }
    return QString();
}

QStringList PathProviderPlugin::kinds() {
    QStringList names;
    for (const Kind& k : kKinds) {
        names << QLatin1String(k.name);
    }
    return names;
}

// Goes through path(), so reading the map also creates the application directories. The map is
// sorted by key, unlike kinds(), which keeps table order.
QVariantMap PathProviderPlugin::paths() const {
    QVariantMap result;
    for (const QString& kind : kinds()) {
        result.insert(kind, path(kind));
    }
    return result;
}
