// Who may send a request is judged from its header block alone, before any of
// its body is read or kept: the request scanner collects what the block says
// of its sender (CallerHeaders) and asks a CallerCheck once the block is
// complete. A refused request is answered with the verdict's fault at once;
// whoever serves a request obeys the verdict recorded in its CallerHeaders and
// never judges again.
#pragma once

#include <string>

// What a request's header block says of its sender, as the scanner read it.
struct CallerHeaders {
    // The Origin and Authorization headers (each at most once: a second one
    // refuses the request), their values without the blanks around them.
    bool hasOrigin = false;
    std::string origin;
    bool hasAuthorization = false;
    std::string authorization;
    // An OPTIONS request with an Origin and an Access-Control-Request-Method:
    // a browser's CORS preflight.
    bool preflight = false;
    // Set once the header block was complete and judged: the verdict's code
    // (0: passed) and its words for the log line of a refusal.
    bool judged = false;
    int verdict = 0;
    const char* why = "";
};

class CallerCheck {
public:
    struct Verdict {
        int code = 0;  // 0: the request may be read; else the refusal's fault code
        // How the log line of a refusal names it ("without the access token").
        const char* why = "";
    };
    // Judges the sender of a complete header block. Called on the thread that
    // reads the request, by many at once: must not change the check.
    virtual Verdict check(const CallerHeaders& caller) const = 0;

protected:
    ~CallerCheck() = default;
};
