/*
 * Gives each UI plug-in class its registrar. For one class after another, the template derives a
 * key from the class, asks the registry for the registrar under that key and passes it to the
 * class's static registration function. The registry pointer is used unchecked and must not be
 * null.
 */
#include "shell/app/RegisterGeneratedPlugins.h"

#include "shell/plugins/BundleInfoPlugin/BundleInfoPlugin.h"
#include "shell/plugins/FileSelectorPlugin/FileSelectorPlugin.h"
#include "shell/plugins/NetworkInfoPlugin/NetworkInfoPlugin.h"
#include "shell/plugins/PackageInfoPlugin/PackageInfoPlugin.h"
#include "shell/plugins/PathProviderPlugin/PathProviderPlugin.h"
#include "shell/plugins/PreferencesPlugin/PreferencesPlugin.h"
#include "shell/plugins/ScreenPlugin/ScreenPlugin.h"
#include "shell/plugins/SerialPortPlugin/SerialPortPlugin.h"
#include "shell/plugins/SqlitePlugin/SqlitePlugin.h"
#include "shell/plugins/UrlLauncherPlugin/UrlLauncherPlugin.h"
#include "shell/plugins/WindowClosePlugin/WindowClosePlugin.h"
#include "shell/plugins/WindowManagerPlugin/WindowManagerPlugin.h"
#include "shell/plugins/WindowSizePlugin/WindowSizePlugin.h"

namespace SHELL_MODULE {

namespace {

// Each plug-in registers under its class name as its meta-object publishes it.
template <class Plugin>
void registerPlugin(uiengine::PluginRegistry* registry) {
    // The key follows the class name, so renaming a class also renames its key. A class without
    // its own Q_OBJECT would inherit its base's meta-object, and with it the base's name, so two
    // such classes could end up sharing one registrar.
    Plugin::registerWithRegistrar(
        registry->registrarForPlugin(QString::fromLatin1(Plugin::staticMetaObject.className())));
}

}  // namespace

void RegisterGeneratedPlugins(uiengine::PluginRegistry* registry) {
    registerPlugin<WindowSizePlugin>(registry);
    registerPlugin<FileSelectorPlugin>(registry);
    registerPlugin<SerialPortPlugin>(registry);
    registerPlugin<WindowClosePlugin>(registry);
    registerPlugin<NetworkInfoPlugin>(registry);
    registerPlugin<PackageInfoPlugin>(registry);
    registerPlugin<BundleInfoPlugin>(registry);
    registerPlugin<PathProviderPlugin>(registry);
    registerPlugin<ScreenPlugin>(registry);
    registerPlugin<PreferencesPlugin>(registry);
    registerPlugin<SqlitePlugin>(registry);
    registerPlugin<UrlLauncherPlugin>(registry);
    registerPlugin<WindowManagerPlugin>(registry);
}

}  // namespace SHELL_MODULE
