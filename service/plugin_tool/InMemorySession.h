// One request served by the service's own Session on a gSOAP context whose
// input and output are strings: the answer's bytes are exactly those the
// service would write to the client's socket.
#pragma once

#include <string>

class SDKManager;

namespace qirplugin {

class InMemorySession {
public:
    struct Answer {
        int status = 0;     // HTTP status of the answer; 0 when none was written
        std::string body;   // the answer's body
        std::string bytes;  // everything written: status line, headers and body
    };

    // Wraps body into an HTTP/1.1 POST with its Content-Length, serves it
    // through Session::active (no engine: a DirectHost on plugins) and parses
    // what it wrote. Any thread; each call has its own context.
    static Answer serve(SDKManager& plugins, const std::string& body);
};

}  // namespace qirplugin
