// Sample UI bundle: one page that shows what the shell's UI plug-ins report and uses the file
// dialog, the URL launcher and the window-close interception.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

Rectangle {
    id: page
    color: "#eef1f5"

    readonly property var app: plugins.PackageInfoPlugin
    readonly property var bundleInfo: plugins.BundleInfoPlugin
    readonly property var screenInfo: plugins.ScreenPlugin.primaryScreen
    readonly property var windowSize: plugins.WindowSizePlugin
    readonly property var paths: plugins.PathProviderPlugin.paths
    readonly property var interfaces: plugins.NetworkInfoPlugin.interfaces()
    readonly property var serialPorts: plugins.SerialPortPlugin.availablePorts()

    property int launchCount: 0
    property var visit: ({})
    property int visitCount: 0
    property string databaseState: "not opened"
    property string chosenFile: "(none yet)"
    property string urlState: ""
    property bool askingToClose: false

    function sizeText(s) { return s.width + " × " + s.height }
    function rectText(r) { return r.width + " × " + r.height + " at " + r.x + ", " + r.y }

    // A preference that survives restarts, and a row written to and read back from SQLite.
    Component.onCompleted: {
        const prefs = plugins.PreferencesPlugin
        launchCount = Number(prefs.value("launchCount", 0)) + 1
        prefs.setValue("launchCount", launchCount)

        const db = plugins.SqlitePlugin
        if (!db.open("sample")) {
            databaseState = "cannot open: " + db.lastError
            return
        }
        db.execute("CREATE TABLE IF NOT EXISTS visits (id INTEGER PRIMARY KEY, app TEXT, at TEXT)")
        db.execute("INSERT INTO visits (app, at) VALUES (?, ?)",
                   [app.appName, new Date().toISOString()])
        const rows = db.query("SELECT id, app, at FROM visits WHERE id = ?", [db.lastInsertId()])
        visit = rows.length > 0 ? rows[0] : ({})
        visitCount = db.query("SELECT COUNT(*) AS n FROM visits")[0].n
        databaseState = db.databasePath
    }

    Connections {
        target: plugins.FileSelectorPlugin
        function onFinished(request, chosen) {
            page.chosenFile = chosen.length > 0 ? chosen.join(", ") : "(cancelled)"
        }
    }
    Connections {
        target: plugins.WindowClosePlugin
        function onCloseRequested() { page.askingToClose = true }
    }

    ScrollView {
        anchors.fill: parent
        contentWidth: availableWidth
        clip: true

        ColumnLayout {
            width: parent.width
            spacing: 12

            // Header
            Rectangle {
                Layout.fillWidth: true
                implicitHeight: 72
                color: "#1d3557"
                ColumnLayout {
                    anchors.fill: parent
                    anchors.margins: 14
                    spacing: 2
                    Text {
                        text: page.app.displayName + " " + page.app.version
                        color: "white"
                        font.pixelSize: 22
                        font.bold: true
                    }
                    Text {
                        text: page.bundleInfo.identifier + " · build " + page.bundleInfo.build
                              + " · host " + plugins.NetworkInfoPlugin.hostName
                        color: "#c8d3e6"
                        font.pixelSize: 13
                    }
                }
            }

            Rectangle {
                visible: page.askingToClose
                Layout.fillWidth: true
                Layout.leftMargin: 12
                Layout.rightMargin: 12
                implicitHeight: 48
                color: "#fff3cd"
                border.color: "#e0c36b"
                RowLayout {
                    anchors.fill: parent
                    anchors.margins: 8
                    Text { text: "Close the window and quit?"; Layout.fillWidth: true }
                    Button {
                        text: "Close"
                        onClicked: { page.askingToClose = false; plugins.WindowClosePlugin.confirmClose() }
                    }
                    Button { text: "Keep open"; onClicked: page.askingToClose = false }
                }
            }

            GridLayout {
                Layout.fillWidth: true
                Layout.leftMargin: 12
                Layout.rightMargin: 12
                Layout.bottomMargin: 12
                columns: page.width >= 900 ? 2 : 1
                columnSpacing: 12
                rowSpacing: 12

                ColumnLayout {
                    Layout.fillWidth: true
                    Layout.alignment: Qt.AlignTop
                    Layout.preferredWidth: 1
                    spacing: 12

                    Section {
                        title: "Application"
                        Field { label: "Name"; value: page.app.appName }
                        Field { label: "Version"; value: page.app.version }
                        Field { label: "Package"; value: page.app.packageName }
                        Field { label: "Bundle identifier"; value: page.bundleInfo.identifier }
                        Field { label: "Bundle version"; value: page.bundleInfo.version + " (" + page.bundleInfo.build + ")" }
                        Field { label: "Executable"; value: page.app.executablePath }
                        Field { label: "Process"; value: String(page.app.processId) }
                    }
                    Section {
                        title: "Window"
                        Field { label: "Title"; value: plugins.WindowManagerPlugin.title }
                        Field { label: "Content size"; value: page.sizeText(page.windowSize.contentSize) }
                        Field { label: "Frame"; value: page.rectText(page.windowSize.frame) }
                        Field { label: "Active"; value: plugins.WindowManagerPlugin.active ? "yes" : "no" }
                    }
                    Section {
                        title: "Screen"
                        Field { label: "Name"; value: page.screenInfo.name }
                        Field { label: "Size"; value: page.sizeText(page.screenInfo.size) }
                        Field { label: "Available"; value: page.rectText(page.screenInfo.availableGeometry) }
                        Field { label: "Pixel ratio"; value: String(page.screenInfo.devicePixelRatio) }
                        Field { label: "Refresh rate"; value: Math.round(page.screenInfo.refreshRate) + " Hz" }
                        Field { label: "Screens"; value: String(plugins.ScreenPlugin.screens.length) }
                    }
                    Section {
                        title: "Preferences"
                        Field { label: "Launch count"; value: String(page.launchCount) }
                        Field { label: "Stored in"; value: plugins.PreferencesPlugin.storagePath }
                    }
                    Section {
                        title: "SQLite database"
                        Field { label: "Database"; value: page.databaseState }
                        Field { label: "Row written"; value: page.visit.id === undefined ? "none" : "#" + page.visit.id + " " + page.visit.app + " at " + page.visit.at }
                        Field { label: "Rows in table"; value: String(page.visitCount) }
                    }
                }

                ColumnLayout {
                    Layout.fillWidth: true
                    Layout.alignment: Qt.AlignTop
                    Layout.preferredWidth: 1
                    spacing: 12

                    Section {
                        title: "Standard paths"
                        Repeater {
                            model: Object.keys(page.paths)
                            delegate: Field { label: modelData; value: page.paths[modelData] || "—" }
                        }
                    }
                    Section {
                        title: "Network interfaces · host " + plugins.NetworkInfoPlugin.hostName
                        Repeater {
                            model: page.interfaces
                            delegate: Field {
                                label: modelData.name + (modelData.up ? "" : " (down)")
                                value: modelData.addresses.length > 0
                                       ? modelData.addresses.map(a => a.ip + "/" + a.prefixLength).join("  ")
                                       : "no address"
                            }
                        }
                    }
                    Section {
                        title: "Serial ports"
                        Field { visible: page.serialPorts.length === 0; label: "Ports"; value: "none found" }
                        Repeater {
                            model: page.serialPorts
                            delegate: Field {
                                label: modelData.portName
                                value: modelData.systemLocation + (modelData.description ? " · " + modelData.description : "")
                            }
                        }
                    }
                    Section {
                        title: "Actions"
                        RowLayout {
                            Button {
                                text: "Choose a file…"
                                onClicked: plugins.FileSelectorPlugin.openFile("Choose a file", [])
                            }
                            Text { text: page.chosenFile; Layout.fillWidth: true; elide: Text.ElideMiddle }
                        }
                        RowLayout {
                            TextField {
                                id: urlField
                                text: "https://www.qt.io/"
                                Layout.fillWidth: true
                            }
                            Button {
                                text: "Open URL"
                                onClicked: page.urlState = plugins.UrlLauncherPlugin.launch(urlField.text)
                                           ? "handed to the desktop" : "could not open"
                            }
                        }
                        Text { visible: page.urlState !== ""; text: page.urlState; color: "#5a6270" }
                        CheckBox {
                            text: "Ask before closing the window"
                            checked: plugins.WindowClosePlugin.interceptClose
                            onToggled: plugins.WindowClosePlugin.interceptClose = checked
                        }
                        Button {
                            text: "Close window"
                            onClicked: plugins.WindowManagerPlugin.close()
                        }
                    }
                }
            }
        }
    }
}
