/*
 * Runs a directory of QML files in a Qt Quick widget and gives it the objects that plug-ins
 * publish. The constructor looks up the entry file; the widget is built on first use of the view,
 * and the bundle is started later through a queued call. Plug-ins obtain registrars here, and what
 * they publish lands in one property map that the QML context shares. Live controllers are kept in
 * a list so that all can be stopped together.
 */
#include "shell/engine/UIEngine/EngineViewController.h"

#include "shell/engine/UIEngine/Logging.h"

#include "shell/platform/QirKit/NSBundle.h"

#include <QDir>
#include <QFileInfo>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQmlPropertyMap>
#include <QQuickWidget>

#include <algorithm>

namespace uiengine {

namespace {

// Holds bare pointers without owning them: the constructor adds the controller and the destructor
// removes it.
std::vector<EngineViewController*>& liveControllers() {
    static std::vector<EngineViewController*> controllers;
    return controllers;
}

}  // namespace

EngineSettings EngineSettings::defaults() {
    EngineSettings settings;
    settings.bundlePath =
        qirkit::NSBundle::mainBundle().resourcePath() + QStringLiteral("/UIBundle");
    return settings;
}

EngineViewController::EngineViewController() : EngineViewController(EngineSettings::defaults()) {}

EngineViewController::EngineViewController(EngineSettings settings)
    : m_settings(std::move(settings)), m_plugins(std::make_unique<QQmlPropertyMap>()) {
    setPreferredContentSize(m_settings.viewSize);
    const QString entry =
        QDir::cleanPath(m_settings.bundlePath + QLatin1Char('/') + m_settings.entryFile);
    // A missing entry file is only a warning: m_entryPath stays empty, runBundle then does nothing
    // and the view remains blank.
    if (QFileInfo(entry).isFile()) {
        m_entryPath = entry;
        qCDebug(lcView).noquote() << "UI bundle" << m_entryPath;
    } else {
        qCWarning(lcView).noquote() << "no UI bundle at" << entry;
    }
    liveControllers().push_back(this);
}

EngineViewController::~EngineViewController() {
    auto& controllers = liveControllers();
    controllers.erase(std::remove(controllers.begin(), controllers.end(), this), controllers.end());
    // The QML engine goes first: the bundle must not outlive the plug-in objects it uses.
    releaseView();
}

PluginRegistrar* EngineViewController::registrarForPlugin(const QString& key) {
    const auto found = std::find_if(m_registrars.begin(), m_registrars.end(),
                                    [&](const auto& registrar) { return registrar->key() == key; });
    if (found != m_registrars.end()) {
        return found->get();
    }
    qCDebug(lcRegistry).noquote() << "registrar for" << key;
    // Each registrar is allocated separately, so pointers already handed out stay valid when the
    // vector grows.
    m_registrars.push_back(std::make_unique<PluginRegistrar>(key, this));
    return m_registrars.back().get();
}

QStringList EngineViewController::pluginKeys() const {
    QStringList keys;
    for (const auto& registrar : m_registrars) {
        keys << registrar->key();
    }
    return keys;
}

QQuickWidget* EngineViewController::quickWidget() {
    // Called for its side effect: the first use runs loadView, which sets m_quick. Being a
    // QPointer, m_quick turns null once the widget is deleted, which is why engine() checks the
    // result.
    view();
    return m_quick.data();
}

QQmlEngine* EngineViewController::engine() {
    QQuickWidget* quick = quickWidget();
    return quick != nullptr ? quick->engine() : nullptr;
}

void EngineViewController::stop() {
    if (!m_quick.isNull() && !m_quick->source().isEmpty()) {
        qCDebug(lcView) << "stopping the UI bundle";
        // An empty source makes the widget delete its root item. The check above turns a repeated
        // stop into a no-op.
        m_quick->setSource(QUrl());
    }
}

void EngineViewController::stopAll() {
    for (EngineViewController* controller : liveControllers()) {
        controller->stop();
    }
}

QWidget* EngineViewController::loadView() {
    auto* quick = new QQuickWidget;
    m_quick = quick;
    quick->setResizeMode(QQuickWidget::SizeRootObjectToView);
    quick->resize(qirkit::toQSize(m_settings.viewSize));
    // The import path and the "plugins" property have to be in place before runBundle sets the
    // source, because the QML resolves both while loading. The map may still be empty here; expose
    // fills the same object later.
    quick->engine()->addImportPath(m_settings.bundlePath);
    quick->rootContext()->setContextProperty(QStringLiteral("plugins"), m_plugins.get());
    // With the widget as context object, the connection ends when the widget is destroyed.
    QObject::connect(quick, &QQuickWidget::statusChanged, quick, [quick](QQuickWidget::Status s) {
        if (s == QQuickWidget::Error) {
            for (const QQmlError& error : quick->errors()) {
                qCWarning(lcView).noquote() << error.toString();
            }
        } else if (s == QQuickWidget::Ready) {
            qCDebug(lcView) << "UI bundle running";
        }
    });
    // The bundle starts on the main loop's next turn, after the window has finished waking up
    // and the plug-ins are registered.
    QMetaObject::invokeMethod(
        quick, [this] { runBundle(); }, Qt::QueuedConnection);
    return quick;
}

void EngineViewController::runBundle() {
    if (m_entryPath.isEmpty() || m_quick.isNull()) {
        return;
    }
    m_quick->setSource(QUrl::fromLocalFile(m_entryPath));
}

void EngineViewController::expose(const QString& key, QObject* object) {
    // The plug-in's registrar owns the object; QML's garbage collector must never take it.
    QQmlEngine::setObjectOwnership(object, QQmlEngine::CppOwnership);
    m_plugins->insert(key, QVariant::fromValue(object));
}

}  // namespace uiengine
