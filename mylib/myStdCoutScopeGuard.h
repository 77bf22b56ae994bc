// Standard-output and console helpers, and character-set conversions between
// GBK ("ANSI"), UTF-8 and wide text ("Unicode").
#pragma once

#include <qir/stdout_lock.h>

#include <string>

namespace mylib {

// Prepares the console for output; on this platform only initstdoutmutex().
void InitConsoleWindow();
// Counterpart of InitConsoleWindow; does nothing on this platform.
void FreeConsoleWindow();

// Conversions through Boost.Locale (iconv) with the skip method: input that
// cannot be converted is left out, one input unit at a time.
// The four with a wide side return an empty string when no converter can be opened.
std::wstring ANSIToUnicode(std::string text);
std::string UnicodeToANSI(std::wstring text);
std::wstring UTF8ToUnicode(std::string text);
std::string UnicodeToUTF8(std::wstring text);
// These two throw the library's invalid-charset error when no converter exists.
std::string UTF8ToANSI(std::string text);
std::string ANSIToUTF8(std::string text);

// GBK text converted to UTF-8; keeps the source and the result.
class yrxCA2UTF8 {
public:
    explicit yrxCA2UTF8(std::string source) : m_source(std::move(source)) {
        m_converted = ANSIToUTF8(m_source);
    }
    const std::string& source() const { return m_source; }
    const std::string& converted() const { return m_converted; }
    std::string& converted() { return m_converted; }

private:
    std::string m_source;
    std::string m_converted;
};

// UTF-8 text converted to GBK; keeps the source and the result.
class yrxUTF82A {
public:
    explicit yrxUTF82A(std::string source) : m_source(std::move(source)) {
        m_converted = UTF8ToANSI(m_source);
    }
    const std::string& source() const { return m_source; }
    const std::string& converted() const { return m_converted; }
    std::string& converted() { return m_converted; }

private:
    std::string m_source;
    std::string m_converted;
};

}  // namespace mylib
