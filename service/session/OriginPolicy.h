// Who may make the service act: the web origins allowed to call it
// ([Base] allowed_origins) and the access token every request must carry
// ([Base] access_token). A request without an Origin header comes from no web
// page (curl, native clients) and needs only the token; a request with one is
// refused unless its origin is on the list. Also writes the CORS headers that
// an allowed origin's answers carry.
//
// It is the service's CallerCheck: requests are judged by it once their header
// block has arrived, before their body is read.
//
// Immutable after construction; read by every worker and gatherer at once
// without a lock.
#pragma once

#include "service/net/CallerCheck.h"

#include <string>
#include <vector>

class OriginPolicy : public CallerCheck {
public:
    enum Judgement {
        Pass,           // serve the request
        ForeignOrigin,  // a web page of an origin that is not allowed
        NoToken,        // no access token came
        WrongToken,     // another token than the access token came
    };

    // No origin allowed, no token required.
    OriginPolicy();
    // origins: as browsers serialise them (see normalizeOrigin), "*" for any
    // but "null"; token: empty for none; credentials: whether answers to an
    // allowed origin say Access-Control-Allow-Credentials: true.
    OriginPolicy(std::vector<std::string> origins, std::string token, bool credentials);

    // The judgement on a request. origin: its Origin header, null without
    // one; bearer: the token of its "Authorization: Bearer" header, null
    // without one. A CORS preflight carries no credentials, so it is judged
    // by its origin alone.
    Judgement check(const char* origin, const char* bearer, bool preflight) const;
    // The same judgement on a header block, as the fault code that refuses it
    // (-7010 for the origin, -7011 for the token) and its words for the log.
    // Only the Authorization header carries the token.
    CallerCheck::Verdict check(const CallerHeaders& caller) const override;
    bool allowsOrigin(const char* origin) const;

    // The header lines (each ending in CRLF but the last) that an answer to an
    // allowed origin carries; empty for a request without an Origin header.
    std::string answerHeaders(const char* origin) const;
    // The whole answer to an allowed origin's preflight: 204 and its headers.
    std::string preflightAnswer(const char* origin, bool privateNetwork) const;

    // An origin of the configuration in the form browsers send: scheme and
    // host in lower case, the scheme's default port left out. Empty when the
    // text is no origin (no http or https scheme, a path, user info, "null").
    static std::string normalizeOrigin(const std::string& text);

private:
    std::vector<std::string> m_origins;
    bool m_anyOrigin = false;
    std::string m_token;
    bool m_credentials = false;
};
