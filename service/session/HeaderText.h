// Request header text as log and console lines quote it: a peer chooses those
// bytes, and the operator's terminal must not act on them.
#pragma once

#include <cstddef>
#include <string>

// The first maxBytes bytes of text, with every byte below 0x20, 0x7F and
// every byte that is not part of a well-formed UTF-8 sequence written as
// \xNN (two upper-case hexadecimal digits), and so are the bytes of the C1
// controls U+0080 to U+009F. A cut that leaves a sequence incomplete escapes
// what is left of it.
std::string escapeHeaderText(const std::string& text, size_t maxBytes);
