// JSON text to and from values through the SDK's reader and writer, on
// in-memory gSOAP contexts.
#pragma once

#include <qir/plugin.h>

#include <string>

namespace qirplugin {

// Parses text as one plain JSON text into v (allocated in ctx); false when it
// is no valid JSON or breaks the reading bounds.
bool readJson(struct soap* ctx, const std::string& text, value& v);
// Writes v as compact JSON; false when the writer reports an error.
bool writeJson(struct soap* ctx, const value& v, std::string& text);

// A gSOAP context (UTF-8 strings) freed with everything it holds.
class ScopedSoap {
public:
    ScopedSoap();
    ~ScopedSoap();
    ScopedSoap(const ScopedSoap&) = delete;
    ScopedSoap& operator=(const ScopedSoap&) = delete;
    struct soap* get() const {
        return m_ctx;
    }

private:
    struct soap* m_ctx;
};

}  // namespace qirplugin
