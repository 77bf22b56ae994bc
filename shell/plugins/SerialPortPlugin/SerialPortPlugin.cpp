#include "SerialPortPlugin/SerialPortPlugin.h"

#include <QSerialPortInfo>

#include <memory>

void SerialPortPlugin::registerWithRegistrar(uiengine::PluginRegistrar* registrar) {
    registrar->publish(std::make_unique<SerialPortPlugin>(registrar));
}

SerialPortPlugin::SerialPortPlugin(uiengine::PluginRegistrar*) {
    connect(&port_, &QSerialPort::readyRead, this,
            [this] { emit received(QString::fromUtf8(port_.readAll())); });
    connect(&port_, &QSerialPort::errorOccurred, this, [this](QSerialPort::SerialPortError e) {
        if (e == QSerialPort::ResourceError) {
            // The device went away.
            setError(port_.errorString());
            close();
        }
    });
}

QVariantList SerialPortPlugin::availablePorts() const {
    QVariantList ports;
    for (const QSerialPortInfo& info : QSerialPortInfo::availablePorts()) {
        ports.append(QVariantMap{
            {QStringLiteral("portName"), info.portName()},
            {QStringLiteral("systemLocation"), info.systemLocation()},
            {QStringLiteral("description"), info.description()},
            {QStringLiteral("manufacturer"), info.manufacturer()},
            {QStringLiteral("serialNumber"), info.serialNumber()},
            {QStringLiteral("vendorId"), info.hasVendorIdentifier() ? info.vendorIdentifier() : 0},
            {QStringLiteral("productId"),
             info.hasProductIdentifier() ? info.productIdentifier() : 0},
        });
    }
    return ports;
}

bool SerialPortPlugin::open(const QString& port, int baudRate) {
    close();
    port_.setPortName(port);
    port_.setDataBits(QSerialPort::Data8);
    port_.setParity(QSerialPort::NoParity);
    port_.setStopBits(QSerialPort::OneStop);
    port_.setFlowControl(QSerialPort::NoFlowControl);
    if (baudRate <= 0 || !port_.setBaudRate(baudRate) || !port_.open(QIODevice::ReadWrite)) {
        setError(baudRate <= 0 ? QStringLiteral("bad baud rate") : port_.errorString());
        return false;
    }
    setError(QString());
    emit openChanged();
    return true;
}

void SerialPortPlugin::close() {
    if (port_.isOpen()) {
        port_.close();
        emit openChanged();
    }
}

qint64 SerialPortPlugin::write(const QString& text) {
    if (!port_.isOpen()) {
        setError(QStringLiteral("no port is open"));
        return -1;
    }
    const qint64 written = port_.write(text.toUtf8());
    if (written < 0) {
        setError(port_.errorString());
    }
    return written;
}

void SerialPortPlugin::setError(const QString& text) {
    if (text != errorString_) {
        errorString_ = text;
        emit errorChanged();
    }
}
