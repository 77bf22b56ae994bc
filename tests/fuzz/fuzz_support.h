// Helpers shared by the JSON fuzz targets.
#pragma once

#include <cstring>
#include <string>

namespace qir_fuzz {

// The text with every number token "-0" made "0" (strings left alone).
inline std::string without_negative_zero(const std::string& t) {
    std::string out;
    bool in_string = false;
    for (size_t i = 0; i < t.size(); ++i) {
        char c = t[i];
        if (in_string) {
            if (c == '\\') {
                out += c;
                c = t[++i];
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '-' && i + 1 < t.size() && t[i + 1] == '0' &&
                   (i + 2 == t.size() || std::strchr(",]}", t[i + 2]))) {
            continue;
        }
        out += c;
    }
    return out;
}

}  // namespace qir_fuzz
