/*
 * Derives the paths of a bundle from its root directory and keeps the values of its Info.ini in
 * memory. The constructor reads that file once, so later changes on disk are not seen. Only
 * pathForResource() checks that its result exists; the other paths are just built.
 */
#include "shell/platform/QirKit/NSBundle.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QSettings>

namespace qirkit {

// cleanPath() resolves ".." in the text, so "/opt/app/bin/.." becomes "/opt/app". The root must be
// set before infoPath() is called. A missing file leaves the dictionary empty.
NSBundle::NSBundle(const QString& bundlePath) : m_bundlePath(QDir::cleanPath(bundlePath)) {
    const QString info = infoPath();
    if (QFileInfo::exists(info)) {
        QSettings settings(info, QSettings::IniFormat);
        settings.beginGroup(QStringLiteral("Bundle"));
        for (const QString& key : settings.childKeys()) {
            m_info.insert(key, settings.value(key));
        }
    }
}

// Built on the first call, which must come after the QCoreApplication is made, and kept for the
// rest of the process.
const NSBundle& NSBundle::mainBundle() {
    static const NSBundle bundle(QCoreApplication::applicationDirPath() + QStringLiteral("/.."));
    return bundle;
}

QString NSBundle::executablePath() const {
    const QString name = m_info.value(QStringLiteral("Executable")).toString();
    return name.isEmpty() ? QString() : m_bundlePath + QStringLiteral("/bin/") + name;
}

QString NSBundle::resourcePath() const {
    return m_bundlePath + QStringLiteral("/Resources");
}

QString NSBundle::frameworksPath() const {
    return m_bundlePath + QStringLiteral("/Frameworks");
}

QString NSBundle::infoPath() const {
    return resourcePath() + QStringLiteral("/Info.ini");
}

// With an empty extension the name is used as it is, without a trailing dot.
QString NSBundle::pathForResource(const QString& name, const QString& extension) const {
    QString path = resourcePath() + QLatin1Char('/') + name;
    if (!extension.isEmpty()) {
        path += QLatin1Char('.') + extension;
    }
    return QFileInfo::exists(path) ? path : QString();
}

QVariant NSBundle::objectForInfoDictionaryKey(const QString& key) const {
    return m_info.value(key);
}

}  // namespace qirkit
