// Requests of odd shape made from an author's sample request: what a client
// may send with the sample's funcname that the plug-in must survive.
#pragma once

#include <string>
#include <vector>

namespace qirplugin {

class OddRequests {
public:
    struct Request {
        std::string name;  // what is odd about it, e.g. "params: null"
        std::string text;  // the JSON text
    };

    // The variants of sample, a JSON object with "funcname" (checked by the
    // caller): "params" missing, null, a string, an array, a number, nested
    // deeply, a large string, numbers at the limits; each member of "params"
    // and each other top-level member missing or of another type. Empty when
    // sample is no JSON object.
    static std::vector<Request> from(const std::string& sample);
};

}  // namespace qirplugin
