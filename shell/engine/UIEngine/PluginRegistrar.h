// What a UI plug-in gets from the engine: a registrar under the plug-in's key, through which
// it exposes one object to the UI bundle (as plugins.<key> in QML) and reaches the engine's
// view and the window that shows it.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <memory>

namespace uiengine {

class EngineViewController;

class PluginRegistrar {
public:
    PluginRegistrar(QString key, EngineViewController* owner);
    ~PluginRegistrar();
    PluginRegistrar(const PluginRegistrar&) = delete;
    PluginRegistrar& operator=(const PluginRegistrar&) = delete;

    const QString& key() const { return m_key; }

    // Exposes `object` to the UI bundle under this registrar's key; the registrar keeps it for
    // the engine's life. A registrar exposes one object: a second call is refused (false) and
    // the object it offered is deleted.
    bool publish(std::unique_ptr<QObject> object);
    QObject* publishedObject() const { return m_object.get(); }

    // The engine's view once it is loaded, and the window that holds it; null before the view
    // exists and after it has gone.
    QWidget* view() const;
    QWidget* window() const;

private:
    QString m_key;
    EngineViewController* m_owner;
    std::unique_ptr<QObject> m_object;
};

class PluginRegistry {
public:
    virtual ~PluginRegistry();
    // The registrar for a plug-in key: made on the first request, the same one afterwards.
    virtual PluginRegistrar* registrarForPlugin(const QString& key) = 0;
};

}  // namespace uiengine
