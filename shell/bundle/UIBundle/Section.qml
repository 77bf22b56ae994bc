// A titled group of fields.
import QtQuick
import QtQuick.Layouts

Rectangle {
    id: section
    property alias title: heading.text
    default property alias fields: body.data

    Layout.fillWidth: true
    implicitHeight: column.implicitHeight + 24
    radius: 6
    color: "#ffffff"
    border.color: "#d8dce3"

    ColumnLayout {
        id: column
        anchors.fill: parent
        anchors.margins: 12
        spacing: 8

        Text {
            id: heading
            font.pixelSize: 15
            font.bold: true
            color: "#1d3557"
        }
        ColumnLayout {
            id: body
            Layout.fillWidth: true
            spacing: 4
        }
    }
}
