#include "UIEngine/EngineViewController.h"

#include "UIEngine/Logging.h"

#include <QirKit/NSBundle.h>

#include <QDir>
#include <QFileInfo>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQmlPropertyMap>
#include <QQuickWidget>

#include <algorithm>

namespace uiengine {

namespace {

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
    : settings_(std::move(settings)), plugins_(std::make_unique<QQmlPropertyMap>()) {
    setPreferredContentSize(settings_.viewSize);
    const QString entry =
        QDir::cleanPath(settings_.bundlePath + QLatin1Char('/') + settings_.entryFile);
    if (QFileInfo(entry).isFile()) {
        entryPath_ = entry;
        qCDebug(lcView).noquote() << "UI bundle" << entryPath_;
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
    const auto found = std::find_if(registrars_.begin(), registrars_.end(),
                                    [&](const auto& registrar) { return registrar->key() == key; });
    if (found != registrars_.end()) {
        return found->get();
    }
    qCDebug(lcRegistry).noquote() << "registrar for" << key;
    registrars_.push_back(std::make_unique<PluginRegistrar>(key, this));
    return registrars_.back().get();
}

QStringList EngineViewController::pluginKeys() const {
    QStringList keys;
    for (const auto& registrar : registrars_) {
        keys << registrar->key();
    }
    return keys;
}

QQuickWidget* EngineViewController::quickWidget() {
    view();
    return quick_.data();
}

QQmlEngine* EngineViewController::engine() {
    QQuickWidget* quick = quickWidget();
    return quick != nullptr ? quick->engine() : nullptr;
}

void EngineViewController::stop() {
    if (!quick_.isNull() && !quick_->source().isEmpty()) {
        qCDebug(lcView) << "stopping the UI bundle";
        quick_->setSource(QUrl());
    }
}

void EngineViewController::stopAll() {
    for (EngineViewController* controller : liveControllers()) {
        controller->stop();
    }
}

QWidget* EngineViewController::loadView() {
    auto* quick = new QQuickWidget;
    quick_ = quick;
    quick->setResizeMode(QQuickWidget::SizeRootObjectToView);
    quick->resize(qirkit::toQSize(settings_.viewSize));
    quick->engine()->addImportPath(settings_.bundlePath);
    quick->rootContext()->setContextProperty(QStringLiteral("plugins"), plugins_.get());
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
    if (entryPath_.isEmpty() || quick_.isNull()) {
        return;
    }
    quick_->setSource(QUrl::fromLocalFile(entryPath_));
}

void EngineViewController::expose(const QString& key, QObject* object) {
    // The plug-in's registrar owns the object; QML's garbage collector must never take it.
    QQmlEngine::setObjectOwnership(object, QQmlEngine::CppOwnership);
    plugins_->insert(key, QVariant::fromValue(object));
}

}  // namespace uiengine
