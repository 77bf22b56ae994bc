/*
 * Points a context's stream at a local string stream for one call and detaches it before that
 * stream goes away, with plain encoding set just for the call.
 */
#include "service/plugin_tool/JsonText.h"

#include <sstream>

namespace qirplugin {

bool readJson(struct soap* ctx, const std::string& text, value& v) {
    std::istringstream in(text);
    ctx->is = &in;
    soap_set_imode(ctx, SOAP_ENC_PLAIN);
    const int rc = json_read(ctx, v);
    soap_clr_imode(ctx, SOAP_ENC_PLAIN);
    ctx->is = nullptr;
    return rc == SOAP_OK;
}

bool writeJson(struct soap* ctx, const value& v, std::string& text) {
    std::ostringstream out;
    ctx->os = &out;
    soap_set_omode(ctx, SOAP_ENC_PLAIN);
    const int rc = json_write(ctx, v);
    soap_clr_omode(ctx, SOAP_ENC_PLAIN);
    ctx->os = nullptr;
    text = out.str();
    return rc == SOAP_OK;
}

ScopedSoap::ScopedSoap() : m_ctx(soap_new1(SOAP_C_UTFSTRING)) {}

ScopedSoap::~ScopedSoap() {
    // Managed objects go first, then the other data, then the context that both need.
    soap_destroy(m_ctx);
    soap_end(m_ctx);
    soap_free(m_ctx);
}

}  // namespace qirplugin
