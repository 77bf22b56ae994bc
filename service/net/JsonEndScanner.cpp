/*
 * Steps through a JSON text one byte per feed call, keeping no input, so the text may be split
 * between calls anywhere. m_state says what the grammar allows next, and m_open remembers,
 * innermost last, whether an open container is an object or an array. startValue picks the state
 * from a value's first byte; valueDone and close lead back to the surrounding container. A value
 * that completes while m_open is empty ends the text, and that verdict, like Malformed, stays.
 */
#include "service/net/JsonEndScanner.h"

namespace {

bool isSpace(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool isDigit(unsigned char c) {
    return c >= '0' && c <= '9';
}

bool isHex(unsigned char c) {
    return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

JsonEndScanner::Verdict JsonEndScanner::valueDone(bool byteInValue) {
    if (m_open.empty()) {
        // m_state is left as it is here: the stored verdict keeps feed from looking at it again.
        m_lastInValue = byteInValue;
        return m_verdict = Ended;
    }
    m_state = AfterValue;
    return Open;
}

JsonEndScanner::Verdict JsonEndScanner::startValue(unsigned char c) {
    switch (c) {
        case '{':
            m_open.push_back(true);
            m_state = FirstKey;
            return Open;
        case '[':
            m_open.push_back(false);
            m_state = Value;
            // Allows ']' as the next byte after white space. After a comma the flag is false, so
            // "[1,]" is Malformed.
            m_emptyArray = true;
            return Open;
        case '"':
            m_stringIsKey = false;
            m_state = String;
            return Open;
        case '-':
            m_state = Minus;
            return Open;
        case '0':
            m_state = Zero;
            return Open;
        case 't':
            // The first letter is consumed by this call, so only the rest is left to match.
            m_literal = "rue";
            m_state = Literal;
            return Open;
        case 'f':
            m_literal = "alse";
            m_state = Literal;
            return Open;
        case 'n':
            m_literal = "ull";
            m_state = Literal;
            return Open;
        default:
            if (c >= '1' && c <= '9') {
                m_state = Integer;
                return Open;
            }
            return m_verdict = Malformed;
    }
}

JsonEndScanner::Verdict JsonEndScanner::close(unsigned char c) {
    // Without this the flag of an inner "[]" would survive its closing, and "[[],]" would pass.
    m_emptyArray = false;
    // Needs an open container: the states that lead here (AfterValue, FirstKey, and Value with
    // m_emptyArray set) occur only inside one.
    const bool object = m_open.back();
    if (c != (object ? '}' : ']')) {
        return m_verdict = Malformed;
    }
    m_open.pop_back();
    return valueDone(true);
}

// The number ended before c: c is looked at as what follows the value.
JsonEndScanner::Verdict JsonEndScanner::afterNumber(unsigned char c) {
    // At the top, the space in "12 " gives Ended with lastByteInValue false. In "[12]" the ']' is
    // fed again in AfterValue and closes the array; that state never leads back here, so the
    // recursion stays shallow.
    if (valueDone(false) != Open) {
        return m_verdict;
    }
    return feed(c);
}

JsonEndScanner::Verdict JsonEndScanner::feed(unsigned char c) {
    if (m_verdict != Open) {
        return m_verdict;
    }
    switch (m_state) {
        case Start:
            if (c == 0xEF) {
                m_state = Bom1;
                return Open;
            }
            m_state = Value;
            // The first byte is no byte order mark, so the same byte is looked at again as the
            // start of the value.
            return feed(c);
        case Bom1:
            m_state = Bom2;
            return c == 0xBB ? Open : m_verdict = Malformed;
        case Bom2:
            m_state = Value;
            return c == 0xBF ? Open : m_verdict = Malformed;
        case Value:
            if (isSpace(c)) {
                return Open;
            }
            // The ']' of an empty array stands where its first value would.
            if (c == ']' && m_emptyArray) {
                return close(c);
            }
            m_emptyArray = false;
            return startValue(c);
        case AfterValue:
            if (isSpace(c)) {
                return Open;
            }
            if (c == ',') {
                // An object goes on with Key, not FirstKey, so a '}' right after a comma is
                // Malformed.
                m_state = m_open.back() ? Key : Value;
                return Open;
            }
            return close(c);
        case FirstKey:
            if (c == '}') {
                return close(c);
            }
            // fall through
        case Key:
            // The state is not changed, so after "{ " it is still FirstKey and a '}' is still
            // accepted.
            if (isSpace(c)) {
                return Open;
            }
            if (c != '"') {
                return m_verdict = Malformed;
            }
            m_stringIsKey = true;
            m_state = String;
            return Open;
        case Colon:
            if (isSpace(c)) {
                return Open;
            }
            if (c != ':') {
                return m_verdict = Malformed;
            }
            m_state = Value;
            return Open;
        case String:
            if (c == '"') {
                if (m_stringIsKey) {
                    m_state = Colon;
                    return Open;
                }
                return valueDone(true);
            }
            if (c == '\\') {
                m_state = Escape;
                return Open;
            }
            // Bytes from 0x80 up pass as they are; the UTF-8 encoding is not checked.
            return c < 0x20 ? m_verdict = Malformed : Open;
        case Escape:
            switch (c) {
                case '"':
                case '\\':
                case '/':
                case 'b':
                case 'f':
                case 'n':
                case 'r':
                case 't':
                    m_state = String;
                    return Open;
                case 'u':
                    m_hexLeft = 4;
                    m_state = Unicode;
                    return Open;
                default:
                    return m_verdict = Malformed;
            }
        case Unicode:
            if (!isHex(c)) {
                return m_verdict = Malformed;
            }
            if (--m_hexLeft == 0) {
                m_state = String;
            }
            return Open;
        case Minus:
            if (c == '0') {
                m_state = Zero;
                return Open;
            }
            if (c >= '1' && c <= '9') {
                m_state = Integer;
                return Open;
            }
            return m_verdict = Malformed;
        case Zero:
        case Integer:
            // No digit may follow a leading zero: in "[01]" the '1' goes to afterNumber and is
            // Malformed in AfterValue.
            if (m_state == Integer && isDigit(c)) {
                return Open;
            }
            if (c == '.') {
                m_state = Point;
                return Open;
            }
            if (c == 'e' || c == 'E') {
                m_state = ExpMark;
                return Open;
            }
            return afterNumber(c);
        case Point:
            if (!isDigit(c)) {
                return m_verdict = Malformed;
            }
            m_state = Fraction;
            return Open;
        case Fraction:
            if (isDigit(c)) {
                return Open;
            }
            if (c == 'e' || c == 'E') {
                m_state = ExpMark;
                return Open;
            }
            return afterNumber(c);
        case ExpMark:
            if (c == '+' || c == '-') {
                m_state = ExpSign;
                return Open;
            }
            // fall through
        case ExpSign:
            if (!isDigit(c)) {
                return m_verdict = Malformed;
            }
            m_state = Exponent;
            return Open;
        case Exponent:
            return isDigit(c) ? Open : afterNumber(c);
        case Literal:
            if (static_cast<unsigned char>(*m_literal) != c) {
                return m_verdict = Malformed;
            }
            // A literal ends with its own last letter, so "true" is Ended without waiting for
            // another byte.
            if (*++m_literal == '\0') {
                return valueDone(true);
            }
            return Open;
    }
    return m_verdict = Malformed;
}
