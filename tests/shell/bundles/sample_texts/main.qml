// Test UI bundle: runs the sample page (copied in beside this file as SamplePage.qml), prints
// every text it shows as one "TEXTS <json array>" line, then closes the window.
import QtQuick

Item {
    id: root

    SamplePage {
        id: page
        anchors.fill: parent
    }

    Component.onCompleted: Qt.callLater(report)

    function collect(item, out) {
        if (item.text !== undefined && typeof item.text === "string" && item.visible)
            out.push(item.text)
        for (let i = 0; i < item.children.length; ++i)
            collect(item.children[i], out)
        if (item.contentItem !== undefined && item.contentItem !== null
                && item.contentItem.parent !== item)
            collect(item.contentItem, out)
    }

    function report() {
        const texts = []
        collect(page, texts)
        console.log("TEXTS " + JSON.stringify(texts))
        plugins.WindowManagerPlugin.close()
    }
}
