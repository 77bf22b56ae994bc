// The origin policy's verdicts, its CORS headers and the origin form of the
// configuration.
#include "service/session/OriginPolicy.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Normalising lower-cases scheme and host, drops the scheme's own default port, strips leading
// zeros from a port and accepts a single closing slash. So https with :443/ loses both, while
// https with :80 keeps its port because 80 is the default of http alone. A path, user part, empty
// port, port above 65535 or missing host yields the empty string.
TEST(OriginPolicy, NormalisesOriginsAsBrowsersSendThem) {
    const struct {
        const char* text;
        const char* origin;  // "" when it is no origin
    } cases[] = {
        {"http://localhost:8080", "http://localhost:8080"},
        {"HTTPS://App.Example.COM", "https://app.example.com"},
        {"http://example.com:80", "http://example.com"},
        {"https://example.com:443/", "https://example.com"},
        {"https://example.com:80", "https://example.com:80"},
        {"http://127.0.0.1:08000", "http://127.0.0.1:8000"},
        {"http://[::1]:3000", "http://[::1]:3000"},
        {"http://[::1]", "http://[::1]"},
        {"null", ""},
        {"localhost:8080", ""},
        {"file:///tmp/x", ""},
        {"http://example.com/path", ""},
        {"http://user@example.com", ""},
        {"http://example.com:", ""},
        {"http://example.com:99999", ""},
        {"http://", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(OriginPolicy::normalizeOrigin(c.text), c.origin) << c.text;
    }
}

// The origin is judged before the token: a foreign origin with the right token is still
// ForeignOrigin. A caller that sends no Origin passes that step and is held only to the token, if
// the policy has one.
TEST(OriginPolicy, Verdicts) {
    const OriginPolicy listed({"http://localhost:8080"}, "", false);
    const OriginPolicy tokened({"http://localhost:8080"}, "s3cret", false);
    // The star admits any well-formed origin, but neither null nor text with a line break, which
    // would start a header line of its own if echoed in an answer.
    const OriginPolicy any({"*"}, "", false);
    const OriginPolicy none;
    const struct {
        const OriginPolicy& policy;
        // A null pointer stands for a header that was not sent.
        const char* origin;
        // The bare token without its scheme; null gives NoToken, while an empty string was sent
        // and so gives WrongToken.
        const char* bearer;
        bool preflight;
        OriginPolicy::Judgement verdict;
    } cases[] = {
        {none, nullptr, nullptr, false, OriginPolicy::Pass},
        {none, "http://localhost:8080", nullptr, false, OriginPolicy::ForeignOrigin},
        {listed, "http://localhost:8080", nullptr, false, OriginPolicy::Pass},
        {listed, "http://localhost:8081", nullptr, true, OriginPolicy::ForeignOrigin},
        {listed, "http://LOCALHOST:8080", nullptr, false, OriginPolicy::ForeignOrigin},
        {listed, "null", nullptr, false, OriginPolicy::ForeignOrigin},
        {any, "https://whatever.example", nullptr, false, OriginPolicy::Pass},
        {any, "null", nullptr, false, OriginPolicy::ForeignOrigin},
        {any, "http://a.example\r\nX-Injected: 1", nullptr, false, OriginPolicy::ForeignOrigin},
        {tokened, nullptr, "s3cret", false, OriginPolicy::Pass},
        {tokened, nullptr, nullptr, false, OriginPolicy::NoToken},
        {tokened, nullptr, "s3cre", false, OriginPolicy::WrongToken},
        {tokened, nullptr, "s3cret!", false, OriginPolicy::WrongToken},
        {tokened, nullptr, "S3CRET", false, OriginPolicy::WrongToken},
        {tokened, nullptr, "", false, OriginPolicy::WrongToken},
        // A preflight carries no credentials; the request after it must.
        {tokened, "http://localhost:8080", nullptr, true, OriginPolicy::Pass},
        {tokened, "http://localhost:8080", nullptr, false, OriginPolicy::NoToken},
        {tokened, "http://evil.example", "s3cret", false, OriginPolicy::ForeignOrigin},
    };
    // Rows share origins and policies, so a failure is named by its row, counted from 0: case 9 is
    // the first tokened one.
    int i = 0;
    for (const auto& c : cases) {
        EXPECT_EQ(c.policy.check(c.origin, c.bearer, c.preflight), c.verdict) << "case " << i;
        ++i;
    }
}

// A header block is judged as the fault that refuses it: only Authorization
// carries the token, of the Bearer scheme, and the log's words tell a
// missing token from a wrong one.
TEST(OriginPolicy, VerdictsOnHeaderBlocks) {
    const OriginPolicy policy({"http://localhost:8080"}, "s3cret", false);
    auto caller = [](const char* origin, const char* authorization, bool preflight) {
        CallerHeaders c;
        // The flags keep an absent header apart from an empty one; the text falls back to ""
        // because a null pointer is no valid string.
        c.hasOrigin = origin != nullptr;
        c.origin = origin != nullptr ? origin : "";
        c.hasAuthorization = authorization != nullptr;
        c.authorization = authorization != nullptr ? authorization : "";
        c.preflight = preflight;
        return c;
    };
    // The scheme matches in any letter case and may be followed by several spaces, but the token
    // must match exactly: "bearer   s3cret" gives 0 and "Bearer S3CRET" gives -7011. Without a
    // space after the scheme, as in "Bearers3cret", the token counts as missing, not wrong.
    const struct {
        CallerHeaders caller;
        int code;
        std::string why;
    } cases[] = {
        {caller(nullptr, "Bearer s3cret", false), 0, ""},
        {caller(nullptr, "bearer   s3cret", false), 0, ""},
        {caller("http://localhost:8080", "BEARER s3cret", false), 0, ""},
        {caller("http://localhost:8080", nullptr, true), 0, ""},
        {caller(nullptr, nullptr, false), -7011, "without the access token"},
        {caller(nullptr, "Basic czNjcmV0", false), -7011, "without the access token"},
        {caller(nullptr, "Bearer", false), -7011, "without the access token"},
        {caller(nullptr, "Bearers3cret", false), -7011, "without the access token"},
        {caller(nullptr, "s3cret", false), -7011, "without the access token"},
        {caller(nullptr, "Bearer s3cret2", false), -7011, "with a wrong access token"},
        {caller(nullptr, "Bearer S3CRET", false), -7011, "with a wrong access token"},
        {caller("http://evil.example", "Bearer s3cret", false), -7010, "from the web origin"},
        {caller("http://evil.example", nullptr, true), -7010, "from the web origin"},
    };
    for (const auto& c : cases) {
        // Called through the CallerCheck base, whose check takes the whole header block, not the
        // three-argument one used in Verdicts.
        const CallerCheck::Verdict v = static_cast<const CallerCheck&>(policy).check(c.caller);
        EXPECT_EQ(v.code, c.code) << c.caller.origin << " / " << c.caller.authorization;
        EXPECT_EQ(std::string(v.why), c.why) << c.caller.origin << " / " << c.caller.authorization;
    }
}

TEST(OriginPolicy, CorsHeaders) {
    const OriginPolicy plain({"http://a.example"}, "", false);
    EXPECT_EQ(plain.answerHeaders(nullptr), "");
    // The lines are joined by CRLF with none after the last, so whoever writes them must end the
    // block. Vary tells caches that the answer depends on the origin.
    EXPECT_EQ(plain.answerHeaders("http://a.example"),
              "Access-Control-Allow-Origin: http://a.example\r\nVary: Origin");
    // The origin is echoed, not given as a star, because browsers refuse a star on requests with
    // credentials.
    const OriginPolicy credentials({"http://a.example"}, "", true);
    EXPECT_EQ(credentials.answerHeaders("http://a.example"),
              "Access-Control-Allow-Origin: http://a.example\r\nVary: Origin\r\n"
              "Access-Control-Allow-Credentials: true");
    // Unlike answerHeaders this is a complete answer, status line included; the second argument
    // says whether private network access was asked for.
    const std::string preflight = plain.preflightAnswer("http://a.example", true);
    // Searching backwards from position 0 can match only at the very start.
    EXPECT_EQ(preflight.rfind("HTTP/1.1 204 No Content\r\n", 0), 0u);
    EXPECT_NE(preflight.find("\r\nAccess-Control-Allow-Private-Network: true\r\n"),
              std::string::npos);
    EXPECT_EQ(plain.preflightAnswer("http://a.example", false).find("Private-Network"),
              std::string::npos);
    // The blank line ends the answer, since a 204 has no body and must not carry a Content-Length.
    EXPECT_EQ(preflight.substr(preflight.size() - 4), "\r\n\r\n");
    EXPECT_EQ(preflight.find("Content-Length"), std::string::npos);
}

}  // namespace
