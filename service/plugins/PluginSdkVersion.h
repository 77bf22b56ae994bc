// The SDK version a plug-in library records (the array
// qir_plugin_sdk_version that <qir/plugin.h> makes every plug-in export) and
// whether this service loads it. The one decision for the plug-in manager
// and for qir-plugin check: a plug-in of another major version is refused, one
// that records none (built before the SDK recorded it) is loaded with a
// warning, every other one is loaded.
#pragma once

#include <string>

namespace mylib {
class myLibraryLoader;
}

class PluginSdkVersion {
public:
    enum Verdict { kCompatible, kMissing, kOtherMajor };

    // What the open library of `loader` records. metaCall is its entry: the
    // record counts only when it lies in the same object (not in a library it
    // depends on); null when unknown.
    static PluginSdkVersion of(mylib::myLibraryLoader& loader, const void* metaCall);
    // The SDK this service was built with, "1.0.0".
    static std::string hostText();

    Verdict verdict() const;
    // The recorded version, "2.0.0"; empty when none is recorded.
    std::string text() const;
    // The log line about the plug-in at path: for kOtherMajor the LLError
    // line naming both versions, for kMissing the LLWarnings line, for
    // kCompatible nothing.
    std::string logLine(const std::string& path) const;
    // Why, in a few words, for qir-plugin check and a failed load's reason.
    std::string reason() const;

private:
    bool m_recorded = false;
    unsigned m_major = 0;
    unsigned m_minor = 0;
    unsigned m_patch = 0;
};
