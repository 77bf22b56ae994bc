// The service's own message substitution: each value replaces the first
// recognised printf-like specifier ("%s", "%c", "%ll", "%ld", "%lf", "%d", "%l",
// "%f", "%x") still in the text. Unknown sequences stay as they are.
#pragma once

#include <iomanip>
#include <sstream>
#include <string>
#include <type_traits>

namespace mylib {

// A value written to a text stream with default settings.
template <typename S, typename T>
struct TypeConversion {
    static T Convert(S value) {
        std::ostringstream out;
        out << value;
        return out.str();
    }
};

namespace detail {

inline std::string padHex(std::string text) {
    if (text.size() < 2) {
        text.insert(0, 2 - text.size(), '0');
    }
    return text;
}

template <typename T>
std::string valueText(const T& value) {
    return TypeConversion<T, std::string>::Convert(value);
}
inline std::string valueText(const std::string& value) {
    return value;
}

}  // namespace detail

// A value in lower-case hexadecimal (integers by their bit pattern), at least two
// characters; texts and floating values are only padded on the left with "0".
template <typename T>
std::string DecToStringHex(T value) {
    if constexpr (std::is_integral<T>::value && !std::is_same<T, bool>::value) {
        typedef typename std::make_unsigned<T>::type U;
        std::ostringstream out;
        out << std::hex << static_cast<unsigned long long>(static_cast<U>(value));
        return detail::padHex(out.str());
    } else {
        return detail::padHex(detail::valueText(value));
    }
}

// Replaces the first recognised specifier in text by the value's text.
template <typename T>
void formatHelper(std::string& text, T value) {
    std::string::size_type pos = text.find('%');
    while (pos != std::string::npos) {
        if (pos + 1 == text.size()) {
            return;
        }
        const std::string window = text.substr(pos, 3);
        auto has = [&window](const char* s) { return window.find(s) != std::string::npos; };
        std::string::size_type width = 0;
        bool hex = false;
        if (has("%s") || has("%c")) {
            width = 2;
        } else if (window == "%ll" || window == "%ld" || window == "%lf") {
            width = 3;
        } else if (has("%d") || has("%l") || has("%f")) {
            width = 2;
        } else if (has("%x")) {
            width = 2;
            hex = true;
        }
        if (width != 0) {
            text.replace(pos, width, hex ? DecToStringHex(value) : detail::valueText(value));
            return;
        }
        pos = text.find('%', pos + 1);
    }
}

// The format text with formatHelper applied once per value, left to right;
// an empty format gives an empty text.
template <typename... Args>
std::string format(std::string text, Args... values) {
    if (text.empty()) {
        return text;
    }
    (formatHelper(text, values), ...);
    return text;
}

}  // namespace mylib
