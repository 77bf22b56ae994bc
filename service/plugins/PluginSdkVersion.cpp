#include "service/plugins/PluginSdkVersion.h"

#include "mylib/myFormat.h"
#include "mylib/myLibraryLoader.h"

#include <qir/version.h>

#include <string>

namespace {

const char* const kRecordSymbol = "qir_plugin_sdk_version";

std::string versionText(unsigned major, unsigned minor, unsigned patch) {
    return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

}  // namespace

PluginSdkVersion PluginSdkVersion::of(mylib::myLibraryLoader& loader, const void* metaCall) {
    PluginSdkVersion version;
    const void* found = loader.resolve(kRecordSymbol);
    if (found == nullptr || (metaCall != nullptr && !mylib::os_dlsameobject(found, metaCall))) {
        return version;
    }
    const unsigned* record = static_cast<const unsigned*>(found);
    version.m_recorded = true;
    version.m_major = record[0];
    version.m_minor = record[1];
    version.m_patch = record[2];
    return version;
}

std::string PluginSdkVersion::hostText() {
    return versionText(QIR_SDK_VERSION_MAJOR, QIR_SDK_VERSION_MINOR, QIR_SDK_VERSION_PATCH);
}

PluginSdkVersion::Verdict PluginSdkVersion::verdict() const {
    if (!m_recorded) {
        return kMissing;
    }
    return m_major == static_cast<unsigned>(QIR_SDK_VERSION_MAJOR) ? kCompatible : kOtherMajor;
}

std::string PluginSdkVersion::text() const {
    return m_recorded ? versionText(m_major, m_minor, m_patch) : std::string();
}

std::string PluginSdkVersion::logLine(const std::string& path) const {
    switch (verdict()) {
        case kOtherMajor:
            return mylib::format(
                "Error:plug-in(%s) was built with SDK %s, this service has SDK %s: "
                "another major version, not loaded",
                path, text(), hostText());
        case kMissing:
            return mylib::format(
                "Warning:plug-in(%s) records no SDK version (built before the SDK recorded it); "
                "loaded without the check",
                path);
        default:
            return std::string();
    }
}

std::string PluginSdkVersion::reason() const {
    switch (verdict()) {
        case kOtherMajor:
            return "built with SDK " + text() + ", this service has SDK " + hostText() +
                   ": another major version, which the service refuses";
        case kMissing:
            return "records no SDK version (built before the SDK recorded it), this service has "
                   "SDK " +
                   hostText() +
                   ": the service loads it with a warning; rebuild it to have it "
                   "checked";
        default:
            return "built with SDK " + text() + ", this service has SDK " + hostText();
    }
}
