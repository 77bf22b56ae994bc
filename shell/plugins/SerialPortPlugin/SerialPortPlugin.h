// Serial ports: the ports the system has, and one port to open, write to and read from.
#pragma once

#include "shell/engine/UIEngine/PluginRegistrar.h"

#include <QObject>
#include <QSerialPort>
#include <QVariantList>

class SerialPortPlugin : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isOpen READ isOpen NOTIFY openChanged)
    Q_PROPERTY(QString portName READ portName NOTIFY openChanged)
    Q_PROPERTY(QString errorString READ errorString NOTIFY errorChanged)

public:
    static void registerWithRegistrar(uiengine::PluginRegistrar* registrar);
    explicit SerialPortPlugin(uiengine::PluginRegistrar* registrar = nullptr);

    // One map per port: portName, systemLocation, description, manufacturer, serialNumber,
    // vendorId and productId (0 when unknown).
    Q_INVOKABLE QVariantList availablePorts() const;

    // Opens a port by name ("ttyUSB0") or device path, 8N1 at the given rate; closes the port
    // opened before.
    Q_INVOKABLE bool open(const QString& port, int baudRate = 9600);
    Q_INVOKABLE void close();
    // Writes UTF-8 text; returns the bytes queued, -1 on failure.
    Q_INVOKABLE qint64 write(const QString& text);

    bool isOpen() const { return m_port.isOpen(); }
    QString portName() const { return m_port.isOpen() ? m_port.portName() : QString(); }
    QString errorString() const { return m_errorString; }

signals:
    void received(const QString& text);
    void openChanged();
    void errorChanged();

private:
    void setError(const QString& text);
    QSerialPort m_port;
    QString m_errorString;
};
