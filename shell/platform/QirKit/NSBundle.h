// An application bundle on disk:
//   <bundle>/bin/<executable>
//   <bundle>/Frameworks/   the libraries the executable links against
//   <bundle>/Resources/    Info.ini, the main interface file, the UI bundle
#pragma once

#include <QString>
#include <QVariant>
#include <QVariantMap>

namespace qirkit {

class NSBundle {
public:
    // Reads <bundlePath>/Resources/Info.ini ([Bundle] group) if it exists.
    explicit NSBundle(const QString& bundlePath);

    // The bundle of the running executable (the parent of the directory that holds it).
    // Needs a QCoreApplication.
    static const NSBundle& mainBundle();

    const QString& bundlePath() const { return m_bundlePath; }
    QString executablePath() const;
    QString resourcePath() const;
    QString frameworksPath() const;
    QString infoPath() const;

    // <resourcePath>/<name>.<extension>, or an empty string when there is no such file.
    QString pathForResource(const QString& name, const QString& extension) const;

    // A key of Info.ini's [Bundle] group (Name, DisplayName, Identifier, Version, Build,
    // Organization, OrganizationDomain, MainInterface); invalid when absent.
    QVariant objectForInfoDictionaryKey(const QString& key) const;
    const QVariantMap& infoDictionary() const { return m_info; }

private:
    QString m_bundlePath;
    QVariantMap m_info;
};

}  // namespace qirkit
