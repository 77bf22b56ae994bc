// The engine's view controller: its view is a Qt Quick view that runs the UI bundle (a
// directory of QML files whose entry is main.qml), and it is the plug-in registry that hands
// out one registrar per plug-in key. Every object the plug-ins publish is visible to the bundle
// as `plugins.<key>`.
#pragma once

#include "shell/engine/UIEngine/PluginRegistrar.h"

#include "shell/platform/QirKit/NSViewController.h"

#include <QPointer>
#include <QString>
#include <QStringList>

#include <memory>
#include <vector>

class QQmlEngine;
class QQmlPropertyMap;
class QQuickWidget;

namespace uiengine {

struct EngineSettings {
    // The UI bundle's directory.
    QString bundlePath;
    // The entry file inside it.
    QString entryFile = QStringLiteral("main.qml");
    // The size the view asks of its window.
    qirkit::NSSize viewSize = qirkit::NSMakeSize(800, 600);

    // The UI bundle that the application bundle carries: <Resources>/UIBundle.
    static EngineSettings defaults();
};

class EngineViewController : public qirkit::NSViewController, public PluginRegistry {
public:
    // With the default settings.
    EngineViewController();
    explicit EngineViewController(EngineSettings settings);
    ~EngineViewController() override;

    PluginRegistrar* registrarForPlugin(const QString& key) override;
    // Keys in the order their registrars were first handed out.
    QStringList pluginKeys() const;

    const EngineSettings& settings() const { return m_settings; }
    // The bundle's entry file, or empty when the bundle has none.
    const QString& entryPath() const { return m_entryPath; }

    // The view (loaded on first use) and its QML engine.
    QQuickWidget* quickWidget();
    QQmlEngine* engine();

    // Stops the UI bundle: its items go away, the plug-in objects stay until the controller
    // does. stopAll() does so for every controller that exists.
    void stop();
    static void stopAll();

protected:
    QWidget* loadView() override;

private:
    friend class PluginRegistrar;
    void expose(const QString& key, QObject* object);
    void runBundle();

    EngineSettings m_settings;
    QString m_entryPath;
    // Declared before the view's users so that it outlives the QML engine.
    std::unique_ptr<QQmlPropertyMap> m_plugins;
    std::vector<std::unique_ptr<PluginRegistrar>> m_registrars;
    QPointer<QQuickWidget> m_quick;
};

}  // namespace uiengine
