// Character-set conversions between GBK, UTF-8 and wide text, all through
// Boost.Locale with the skip method: unconvertible input is dropped.
#include "mylib/myStdCoutScopeGuard.h"

#include <boost/locale/encoding.hpp>

namespace mylib {

namespace conv = boost::locale::conv;

// An exception, such as the one for an unsupported charset, becomes an empty result, which callers
// cannot tell from empty input.
std::wstring ANSIToUnicode(std::string text) {
    try {
        return conv::to_utf<wchar_t>(text, "GBK", conv::skip);
    } catch (...) {
        return std::wstring();
    }
}

std::string UnicodeToANSI(std::wstring text) {
    try {
        return conv::from_utf<wchar_t>(text, "GBK", conv::skip);
    } catch (...) {
        return std::string();
    }
}

// Both sides are Unicode encodings, so no charset name is needed.
std::wstring UTF8ToUnicode(std::string text) {
    try {
        return conv::utf_to_utf<wchar_t>(text, conv::skip);
    } catch (...) {
        return std::wstring();
    }
}

std::string UnicodeToUTF8(std::wstring text) {
    try {
        return conv::from_utf<wchar_t>(text, "UTF-8", conv::skip);
    } catch (...) {
        return std::string();
    }
}

// The target charset comes before the source in between, so this goes from UTF-8 to GBK. With no
// catch here, exceptions reach the caller, unlike in the four functions above.
std::string UTF8ToANSI(std::string text) {
    return conv::between(text, "GBK", "UTF-8", conv::skip);
}

std::string ANSIToUTF8(std::string text) {
    return conv::between(text, "UTF-8", "GBK", conv::skip);
}

}  // namespace mylib
