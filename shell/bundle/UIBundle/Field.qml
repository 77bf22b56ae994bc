// One labelled value.
import QtQuick
import QtQuick.Layouts

RowLayout {
    property string label
    property string value

    Layout.fillWidth: true
    spacing: 12

    Text {
        text: label
        color: "#5a6270"
        font.pixelSize: 13
        Layout.preferredWidth: 150
        Layout.alignment: Qt.AlignTop
        elide: Text.ElideRight
    }
    Text {
        text: value
        color: "#111111"
        font.pixelSize: 13
        Layout.fillWidth: true
        wrapMode: Text.WrapAnywhere
    }
}
