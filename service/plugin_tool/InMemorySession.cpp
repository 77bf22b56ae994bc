#include "service/plugin_tool/InMemorySession.h"

#include "service/session/Session.h"
#include "service/plugins/DirectHost.h"

#include <stdsoap2.h>

#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>

namespace qirplugin {

namespace {

// The context as the engine's listener makes them: UTF-8 strings, keep-alive.
// gSOAP stores an answer to count its Content-Length only when it writes to a
// socket; here it writes to a stream, so storing is asked for explicitly.
struct soap* newConnection() {
    struct soap* ctx = soap_new1(SOAP_C_UTFSTRING);
    ctx->mode |= SOAP_IO_KEEPALIVE;
    ctx->imode |= SOAP_IO_KEEPALIVE;
    ctx->omode = (ctx->omode & ~SOAP_IO) | SOAP_IO_STORE | SOAP_IO_KEEPALIVE;
    return ctx;
}

// Splits the written bytes into status and body; the body is the
// Content-Length bytes after the header block, or the rest when there is none.
void parseAnswer(InMemorySession::Answer& answer) {
    const std::string& raw = answer.bytes;
    const size_t headerEnd = raw.find("\r\n\r\n");
    if (raw.compare(0, 5, "HTTP/") != 0 || headerEnd == std::string::npos) {
        return;
    }
    const size_t space = raw.find(' ');
    if (space != std::string::npos && space < headerEnd) {
        answer.status = std::atoi(raw.c_str() + space + 1);
    }
    size_t length = raw.size() - headerEnd - 4;
    std::istringstream headers(raw.substr(0, headerEnd));
    std::string line;
    while (std::getline(headers, line)) {
        const std::string name = "content-length:";
        if (line.size() > name.size() &&
            strncasecmp(line.c_str(), name.c_str(), name.size()) == 0) {
            length = std::min(length, static_cast<size_t>(
                                          std::strtoull(line.c_str() + name.size(), nullptr, 10)));
        }
    }
    answer.body = raw.substr(headerEnd + 4, length);
}

}  // namespace

InMemorySession::Answer InMemorySession::serve(SDKManager& plugins, const std::string& body) {
    std::istringstream in(
        "POST / HTTP/1.1\r\nHost: localhost\r\n"
        "Content-Type: application/json; charset=utf-8\r\n"
        "Content-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body);
    std::ostringstream out;
    struct soap* ctx = newConnection();
    ctx->is = &in;
    ctx->os = &out;
    {
        // The direct host frees the context when the session is done.
        DirectHost host(plugins);
        Session session(host, ctx);
        session.active();
    }
    Answer answer;
    answer.bytes = out.str();
    parseAnswer(answer);
    return answer;
}

}  // namespace qirplugin
