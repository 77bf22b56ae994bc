#include "RegisterGeneratedPlugins.h"

#include <BundleInfoPlugin/BundleInfoPlugin.h>
#include <FileSelectorPlugin/FileSelectorPlugin.h>
#include <NetworkInfoPlugin/NetworkInfoPlugin.h>
#include <PackageInfoPlugin/PackageInfoPlugin.h>
#include <PathProviderPlugin/PathProviderPlugin.h>
#include <PreferencesPlugin/PreferencesPlugin.h>
#include <ScreenPlugin/ScreenPlugin.h>
#include <SerialPortPlugin/SerialPortPlugin.h>
#include <SqlitePlugin/SqlitePlugin.h>
#include <UrlLauncherPlugin/UrlLauncherPlugin.h>
#include <WindowClosePlugin/WindowClosePlugin.h>
#include <WindowManagerPlugin/WindowManagerPlugin.h>
#include <WindowSizePlugin/WindowSizePlugin.h>

namespace SHELL_MODULE {

namespace {

// Each plug-in registers under its class name as its meta-object publishes it.
template <class Plugin>
void registerPlugin(uiengine::PluginRegistry* registry) {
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
