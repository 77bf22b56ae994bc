// Finds where a JSON text ends in a body that has no announced length, fed
// byte by byte in the grammar the SDK's JSON reader accepts (RFC 8259, an
// optional UTF-8 byte order mark in front): the end of the first complete
// value, or the first byte that no JSON text can go on with. Bytes after that
// point can no longer change what the reader makes of the body, so the body
// is plainly finished there. Used by RequestScanner on the gathering thread;
// holds one bit per open array or object.
#pragma once

#include <cstddef>
#include <vector>

class JsonEndScanner {
public:
    enum Verdict {
        Open,       // the text may go on
        Ended,      // a whole value ended; the end excludes the byte just fed
                    // when that byte only closed a number
        Malformed,  // the byte just fed cannot continue any JSON text
    };

    // Feeds the next byte of the body; once the verdict is not Open, further
    // bytes are not looked at and the verdict stays.
    Verdict feed(unsigned char c);
    // With Ended: whether the byte that gave the verdict belongs to the value
    // (false when it only showed that a number was over).
    bool lastByteInValue() const { return m_lastInValue; }

private:
    enum State {
        Start,
        Bom1,
        Bom2,
        Value,       // a value is due (white space first)
        AfterValue,  // inside a container: ',' or its closer is due
        Key,         // inside an object: a member name is due
        FirstKey,    // like Key, or '}' of an empty object
        Colon,
        String,
        Escape,
        Unicode,
        Minus,
        Zero,
        Integer,
        Point,
        Fraction,
        ExpMark,
        ExpSign,
        Exponent,
        Literal,
    };

    // A value is complete: inside a container the container's part follows,
    // at the top the text has ended.
    Verdict valueDone(bool byteInValue);
    Verdict startValue(unsigned char c);
    Verdict afterNumber(unsigned char c);
    Verdict close(unsigned char c);

    State m_state = Start;
    Verdict m_verdict = Open;
    bool m_lastInValue = true;
    bool m_stringIsKey = false;
    bool m_emptyArray = false;  // Value right after '[': its ']' may come
    int m_hexLeft = 0;
    const char* m_literal = nullptr;  // the rest of true, false or null
    std::vector<bool> m_open;         // true: an object; false: an array
};
