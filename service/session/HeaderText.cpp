/*
 * Copies a peer's text up to a byte limit in one pass: printable ASCII and whole sequences
 * accepted by sequenceLength go through unchanged, and the rest is spelled out byte by byte
 * through appendEscaped.
 */
#include "service/session/HeaderText.h"

namespace {

// The length of the well-formed UTF-8 sequence at s[0] (RFC 3629: no overlong
// forms, no surrogates, nothing above U+10FFFF), or 0.
size_t sequenceLength(const unsigned char* s, size_t n) {
    const unsigned char c = s[0];
    size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        length = 3;
        // Narrowing the second byte is enough to reject the bad forms: E0 80 80 would be overlong,
        // and ED A0 80 would be the surrogate U+D800.
        low = c == 0xE0 ? 0xA0 : 0x80;
        high = c == 0xED ? 0x9F : 0xBF;
    } else if (c >= 0xF0 && c <= 0xF4) {
        length = 4;
        low = c == 0xF0 ? 0x90 : 0x80;
        high = c == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    // The length test comes first, so s[1] is not read when only the lead byte is left.
    if (length > n || s[1] < low || s[1] > high) {
        return 0;
    }
    for (size_t i = 2; i < length; ++i) {
        if (s[i] < 0x80 || s[i] > 0xBF) {
            return 0;
        }
    }
    return length;
}

void appendEscaped(std::string& out, unsigned char c) {
    static const char kHex[] = "0123456789ABCDEF";
    out += "\\x";
    out += kHex[c >> 4];
    out += kHex[c & 0x0F];
}

}  // namespace

std::string escapeHeaderText(const std::string& text, size_t maxBytes) {
    const size_t n = text.size() < maxBytes ? text.size() : maxBytes;
    const unsigned char* s = reinterpret_cast<const unsigned char*>(text.data());
    std::string out;
    out.reserve(n);
    size_t i = 0;
    while (i < n) {
        const unsigned char c = s[i];
        if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        // Counting only up to n makes a cut sequence fail: C3 A9 with maxBytes 1 comes out as
        // \xC3.
        const size_t length = c >= 0x80 ? sequenceLength(s + i, n - i) : 0;
        // U+0080 to U+009F are C2 80 to C2 9F.
        const bool c1 = length == 2 && c == 0xC2 && s[i + 1] <= 0x9F;
        if (length == 0 || c1) {
            for (size_t k = 0; k < (c1 ? 2 : 1); ++k) {
                appendEscaped(out, s[i + k]);
            }
            // A malformed lead byte is skipped alone, so what follows it is judged afresh: C3 41
            // gives \xC3 and then A.
            i += c1 ? 2 : 1;
            continue;
        }
        out.append(text, i, length);
        i += length;
    }
    return out;
}
