// Test UI bundle: asks every plug-in something, prints one "REPORT <json>" line, then closes
// the window through the window-management plug-in.
import QtQuick

Item {
    id: root

    Component.onCompleted: Qt.callLater(report)

    function report() {
        const keys = ["WindowSizePlugin", "FileSelectorPlugin", "SerialPortPlugin",
                      "WindowClosePlugin", "NetworkInfoPlugin", "PackageInfoPlugin",
                      "BundleInfoPlugin", "PathProviderPlugin", "ScreenPlugin",
                      "PreferencesPlugin", "SqlitePlugin", "UrlLauncherPlugin",
                      "WindowManagerPlugin"]
        const prefs = plugins.PreferencesPlugin
        const launches = Number(prefs.value("launchCount", 0)) + 1
        prefs.setValue("launchCount", launches)

        const db = plugins.SqlitePlugin
        let rows = -1
        if (db.open("report")) {
            db.execute("CREATE TABLE IF NOT EXISTS runs (id INTEGER PRIMARY KEY, at TEXT)")
            db.execute("INSERT INTO runs (at) VALUES (?)", [new Date().toISOString()])
            rows = db.query("SELECT COUNT(*) AS n FROM runs")[0].n
        }

        const content = plugins.WindowSizePlugin.contentRect
        const screen = plugins.ScreenPlugin.primaryScreen
        const nics = plugins.NetworkInfoPlugin.interfaces()
        const loopback = nics.some(n => n.loopback
                                        && n.addresses.some(a => a.ip === "127.0.0.1"))
        const result = {
            present: keys.filter(k => plugins[k] !== undefined && plugins[k] !== null),
            content: [content.x, content.y, content.width, content.height],
            view: [root.width, root.height],
            screen: [screen.size.width, screen.size.height],
            appName: plugins.PackageInfoPlugin.appName,
            version: plugins.PackageInfoPlugin.version,
            packageName: plugins.PackageInfoPlugin.packageName,
            bundleIdentifier: plugins.BundleInfoPlugin.identifier,
            bundleBuild: plugins.BundleInfoPlugin.build,
            temporary: plugins.PathProviderPlugin.path("temporary"),
            applicationSupport: plugins.PathProviderPlugin.path("applicationSupport"),
            loopback: loopback,
            serialPortsListed: Array.isArray(plugins.SerialPortPlugin.availablePorts()),
            launches: launches,
            rows: rows,
            canLaunchWeb: plugins.UrlLauncherPlugin.canLaunch("https://example.org/"),
            canLaunchJunk: plugins.UrlLauncherPlugin.canLaunch("no scheme here"),
            title: plugins.WindowManagerPlugin.title,
            visible: plugins.WindowManagerPlugin.visible,
            interceptClose: plugins.WindowClosePlugin.interceptClose
        }
        console.log("REPORT " + JSON.stringify(result))
        plugins.WindowManagerPlugin.close()
    }
}
