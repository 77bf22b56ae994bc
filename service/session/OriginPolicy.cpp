/*
 * Decides whether a request may be served, from its web origin first and its bearer token second,
 * and writes the CORS lines for the answer. The header-block form of check extracts the token,
 * hands both values to the plain form and turns the judgement into a fault code with words for the
 * log. Origins are matched as exact text, so normalizeOrigin defines the one spelling that
 * configured entries and browsers have to share.
 */
#include "service/session/OriginPolicy.h"

#include "service/session/ErrorCodes.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <utility>

namespace {

// How long a browser may keep a preflight's answer, in seconds.
const char* const kPreflightMaxAge = "600";

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char above 0x7F can have.
std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Compares all of `expected` whatever `given` holds, so that the time taken
// tells nothing of where they differ.
bool sameSecret(const std::string& expected, const char* given) {
    const size_t givenLength = std::strlen(given);
    // A length mismatch sets a bit here, and the loop only ORs into it, so a token that merely
    // begins with the expected one still fails.
    unsigned char difference = givenLength == expected.size() ? 0 : 1;
    for (size_t i = 0; i < expected.size(); ++i) {
        const unsigned char g = i < givenLength ? static_cast<unsigned char>(given[i]) : 0;
        difference |= static_cast<unsigned char>(expected[i]) ^ g;
    }
    return difference == 0;
}

// The token of an Authorization value of the Bearer scheme (RFC 6750: the
// scheme's name in any case, blanks, the token), or false for any other.
bool bearerToken(const std::string& authorization, std::string& token) {
    const size_t scheme = 6;
    // The size test guarantees that the byte after the scheme's name exists; it must be a blank,
    // so "Bearerabc" is refused.
    if (authorization.size() <= scheme || lower(authorization.substr(0, scheme)) != "bearer" ||
        (authorization[scheme] != ' ' && authorization[scheme] != '\t')) {
        return false;
    }
    const size_t start = authorization.find_first_not_of(" \t", scheme);
    if (start == std::string::npos) {
        return false;
    }
    token = authorization.substr(start);
    return true;
}

}  // namespace

OriginPolicy::OriginPolicy() = default;

OriginPolicy::OriginPolicy(std::vector<std::string> origins, std::string token, bool credentials)
    : m_token(std::move(token)), m_credentials(credentials) {
    for (std::string& origin : origins) {
        // "*" is not stored as an entry; it sets a flag that makes allowsOrigin skip the list.
        if (origin == "*") {
            m_anyOrigin = true;
        } else {
            m_origins.push_back(std::move(origin));
        }
    }
}

bool OriginPolicy::allowsOrigin(const char* origin) const {
    if (origin == nullptr) {
        return true;
    }
    if (std::strcmp(origin, "null") == 0) {
        return false;  // sandboxed frames and local files: no origin to trust
    }
    if (m_anyOrigin) {
        // Only what a browser could have sent: the origin goes back in a header.
        return normalizeOrigin(origin) == origin;
    }
    // The constructor stores entries as given, so they must be normalised beforehand or they will
    // not match here.
    return std::find(m_origins.begin(), m_origins.end(), origin) != m_origins.end();
}

OriginPolicy::Judgement OriginPolicy::check(const char* origin, const char* bearer,
                                            bool preflight) const {
    // The origin is judged before the token, so a foreign page is refused as such even when it
    // carries the right token.
    if (!allowsOrigin(origin)) {
        return ForeignOrigin;
    }
    if (preflight || m_token.empty()) {
        return Pass;
    }
    if (bearer == nullptr) {
        return NoToken;
    }
    return sameSecret(m_token, bearer) ? Pass : WrongToken;
}

CallerCheck::Verdict OriginPolicy::check(const CallerHeaders& caller) const {
    // Declared outside the switch because check reads it through a c_str() pointer. An
    // Authorization value of another scheme leaves hasToken false and counts as NoToken.
    std::string token;
    const bool hasToken = caller.hasAuthorization && bearerToken(caller.authorization, token);
    CallerCheck::Verdict verdict;
    switch (check(caller.hasOrigin ? caller.origin.c_str() : nullptr,
                  hasToken ? token.c_str() : nullptr, caller.preflight)) {
        case Pass:
            break;
        case ForeignOrigin:
            verdict.code = qir_code::kForeignOrigin;
            verdict.why = "from the web origin";
            break;
        case NoToken:
            verdict.code = qir_code::kNoAccessToken;
            verdict.why = "without the access token";
            break;
        case WrongToken:
            verdict.code = qir_code::kNoAccessToken;
            verdict.why = "with a wrong access token";
            break;
    }
    return verdict;
}

std::string OriginPolicy::answerHeaders(const char* origin) const {
    if (origin == nullptr) {
        return std::string();
    }
    std::string headers = "Access-Control-Allow-Origin: ";
    // The answer names the caller's own origin instead of "*", so Vary tells caches not to reuse
    // it for another origin. The last line has no CRLF; whoever appends more starts with one.
    headers.append(origin).append("\r\nVary: Origin");
    if (m_credentials) {
        headers.append("\r\nAccess-Control-Allow-Credentials: true");
    }
    return headers;
}

std::string OriginPolicy::preflightAnswer(const char* origin, bool privateNetwork) const {
    std::string answer = "HTTP/1.1 204 No Content\r\nServer: gSOAP/2.8\r\n";
    // origin must not be null here: answerHeaders would return nothing, and the next CRLF would
    // end the header block right after the Server line.
    answer.append(answerHeaders(origin))
        .append("\r\nAccess-Control-Allow-Methods: POST, OPTIONS")
        .append("\r\nAccess-Control-Allow-Headers: Content-Type, Authorization")
        .append("\r\nAccess-Control-Max-Age: ")
        .append(kPreflightMaxAge);
    if (privateNetwork) {
        answer.append("\r\nAccess-Control-Allow-Private-Network: true");
    }
    return answer.append("\r\nConnection: close\r\n\r\n");
}

std::string OriginPolicy::normalizeOrigin(const std::string& text) {
    const size_t sep = text.find("://");
    if (sep == std::string::npos) {
        return std::string();
    }
    const std::string scheme = lower(text.substr(0, sep));
    if (scheme != "http" && scheme != "https") {
        return std::string();
    }
    std::string rest = text.substr(sep + 3);
    if (!rest.empty() && rest.back() == '/') {
        rest.pop_back();  // "http://host/" is how the origin is often written
    }
    if (rest.empty() || rest.find_first_of("/?#@ \t") != std::string::npos) {
        return std::string();
    }
    std::string host = rest;
    std::string port;
    // In "[::1]" a bracket follows the last colon, so there is no port; "[::1]:8080" splits into
    // "[::1]" and "8080".
    const size_t colon = rest.rfind(':');
    // An IPv6 literal's colons are inside its brackets.
    if (colon != std::string::npos && rest.find(']', colon) == std::string::npos) {
        host = rest.substr(0, colon);
        port = rest.substr(colon + 1);
        // Limiting the port to five digits before std::stoul runs keeps the conversion from
        // throwing on overflow.
        if (port.empty() || port.size() > 5 ||
            port.find_first_not_of("0123456789") != std::string::npos || std::stoul(port) > 65535) {
            return std::string();
        }
        // Leading zeros are not part of a serialised port.
        port = std::to_string(std::stoul(port));
    }
    if (host.empty()) {
        return std::string();
    }
    if ((scheme == "http" && port == "80") || (scheme == "https" && port == "443")) {
        port.clear();
    }
    return scheme + "://" + lower(host) + (port.empty() ? "" : ":" + port);
}
