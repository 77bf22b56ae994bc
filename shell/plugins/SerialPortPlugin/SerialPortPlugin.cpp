/*
 * Drives one serial port at a time and passes text in both directions as UTF-8. Incoming data and
 * device loss arrive through signals connected in the constructor, so they need a running event
 * loop. Failures are kept as an error text, and changes to that text or to the open state are
 * signalled.
 */
#include "shell/plugins/SerialPortPlugin/SerialPortPlugin.h"

#include <QSerialPortInfo>

#include <memory>

void SerialPortPlugin::registerWithRegistrar(uiengine::PluginRegistrar* registrar) {
    registrar->publish(std::make_unique<SerialPortPlugin>(registrar));
}

SerialPortPlugin::SerialPortPlugin(uiengine::PluginRegistrar*) {
    // readAll takes whatever has arrived so far, so a message may be spread over several signals
    // or share one; receivers must find the boundaries themselves.
    connect(&m_port, &QSerialPort::readyRead, this,
            [this] { emit received(QString::fromUtf8(m_port.readAll())); });
    connect(&m_port, &QSerialPort::errorOccurred, this, [this](QSerialPort::SerialPortError e) {
        if (e == QSerialPort::ResourceError) {
            // The device went away.
            setError(m_port.errorString());
            // The error text is taken before this call because closing a QIODevice clears it.
            close();
        }
    });
}

QVariantList SerialPortPlugin::availablePorts() const {
    QVariantList ports;
    for (const QSerialPortInfo& info : QSerialPortInfo::availablePorts()) {
        // An id of 0 means the system reported none.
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
    // The previous port is given up first, even if opening the new one then fails. A successful
    // switch thus emits openChanged twice.
    close();
    m_port.setPortName(port);
    m_port.setDataBits(QSerialPort::Data8);
    m_port.setParity(QSerialPort::NoParity);
    m_port.setStopBits(QSerialPort::OneStop);
    m_port.setFlowControl(QSerialPort::NoFlowControl);
    // Evaluation stops at the first failure: a rate of 0 touches neither setBaudRate nor open,
    // which is why the message below tests the rate again.
    if (baudRate <= 0 || !m_port.setBaudRate(baudRate) || !m_port.open(QIODevice::ReadWrite)) {
        setError(baudRate <= 0 ? QStringLiteral("bad baud rate") : m_port.errorString());
        return false;
    }
    setError(QString());
    emit openChanged();
    return true;
}

void SerialPortPlugin::close() {
    // The check keeps openChanged to real transitions; closing a closed port is silent.
    if (m_port.isOpen()) {
        m_port.close();
        emit openChanged();
    }
}

qint64 SerialPortPlugin::write(const QString& text) {
    if (!m_port.isOpen()) {
        setError(QStringLiteral("no port is open"));
        return -1;
    }
    // The count is in bytes, not characters: "é" counts as 2. The data is buffered, so the return
    // value does not mean it has been sent.
    const qint64 written = m_port.write(text.toUtf8());
    if (written < 0) {
        setError(m_port.errorString());
    }
    return written;
}

void SerialPortPlugin::setError(const QString& text) {
    // Repeating the same text emits nothing, so a second identical failure in a row raises no
    // signal.
    if (text != m_errorString) {
        m_errorString = text;
        emit errorChanged();
    }
}
