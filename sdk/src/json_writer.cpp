// JSON writing: compact text in the documented format, assembled in a local
// buffer and handed to gSOAP with soap_send_raw (so it counts the length when
// it stores the answer). Iterative, so nesting depth is bounded by memory only.
#include "value_impl.h"

#include <charconv>
#include <cmath>
#include <ostream>

using namespace qir_detail;

namespace {

// Per byte: 0 = written as is, 'u' = \u00xx, '8' = start of a multi-byte UTF-8
// sequence to check, else the letter after the backslash.
struct EscapeTable {
    // Value-initialised to zero, so bytes not set below, 0x7F and '/' among them, go out
    // unescaped.
    char t[256];
    constexpr EscapeTable() : t() {
        for (int c = 0; c < 0x20; ++c) {
            t[c] = 'u';
        }
        for (int c = 0x80; c < 0x100; ++c) {
            t[c] = '8';
        }
        t[static_cast<unsigned char>('\b')] = 'b';
        t[static_cast<unsigned char>('\t')] = 't';
        t[static_cast<unsigned char>('\n')] = 'n';
        t[static_cast<unsigned char>('\f')] = 'f';
        t[static_cast<unsigned char>('\r')] = 'r';
        t[static_cast<unsigned char>('"')] = '"';
        t[static_cast<unsigned char>('\\')] = '\\';
    }
};
constexpr EscapeTable kEscape;

// Collects output in a fixed buffer. The first send error sticks: later puts are still accepted
// but nothing more is sent, so callers may check failed() at intervals instead of after each put.
class SoapSink {
public:
    explicit SoapSink(struct soap* s) : m_s(s) {}
    void put(char c) {
        if (m_n == sizeof m_buf) {
            flush();
        }
        m_buf[m_n++] = c;
    }
    // With 8190 bytes buffered, a 5-byte piece does not fit in the remaining 2, so the buffer is
    // flushed and the piece starts a new one. A piece of 8192 bytes or more bypasses the buffer;
    // flushing first keeps the bytes in order.
    void put(const char* p, size_t len) {
        if (len <= sizeof m_buf - m_n) {
            std::memcpy(m_buf + m_n, p, len);
            m_n += len;
            return;
        }
        flush();
        if (len >= sizeof m_buf) {
            if (!m_err) {
                m_err = soap_send_raw(m_s, p, len);
            }
        } else {
            std::memcpy(m_buf, p, len);
            m_n = len;
        }
    }
    void flush() {
        if (m_n && !m_err) {
            m_err = soap_send_raw(m_s, m_buf, m_n);
        }
        // Reset even after an error, because both put overloads rely on having the whole buffer
        // free after a flush.
        m_n = 0;
    }
    bool failed() const { return m_err != SOAP_OK; }
    int error() const { return m_err; }

private:
    struct soap* m_s;
    int m_err = SOAP_OK;
    size_t m_n = 0;
    char m_buf[8192];
};

// Offers the same calls as SoapSink so the writer templates take either one. It keeps a reference,
// so the string must outlive the sink.
class StringSink {
public:
    explicit StringSink(std::string& out) : m_out(out) {}
    void put(char c) { m_out += c; }
    void put(const char* p, size_t len) { m_out.append(p, len); }
    void flush() {}
    bool failed() const { return false; }

private:
    std::string& m_out;
};

// The length of the well-formed UTF-8 sequence at p (2 to 4 bytes, p[0] >= 0x80),
// or 0 when it is ill-formed; then *bad is the length of its maximal
// ill-formed subpart (what one U+FFFD replaces).
size_t utf8_sequence(const unsigned char* p, const unsigned char* e, size_t* bad) {
    const unsigned c = p[0];
    // Number of continuation bytes the lead byte calls for.
    size_t need;
    unsigned lo = 0x80, hi = 0xBF;  // range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
        need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 2;
        if (c == 0xE0) {
            lo = 0xA0;  // no overlong forms
        } else if (c == 0xED) {
            hi = 0x9F;  // no surrogates
        }
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 3;
        if (c == 0xF0) {
            lo = 0x90;
        } else if (c == 0xF4) {
            hi = 0x8F;  // nothing above U+10FFFF
        }
    } else {
        *bad = 1;
        return 0;
    }
    // Stops at the first byte out of range or at the end of input, with i counting the bytes
    // accepted so far. F0 9F 98 followed by a quote stops at i = 3, so the three bytes form one
    // bad subpart and the quote is left for the caller to escape.
    size_t i = 1;
    for (; i <= need && p + i < e; ++i) {
        if (p[i] < lo || p[i] > hi) {
            break;
        }
        // Only the second byte has a narrowed range; later ones use the full 80 to BF.
        lo = 0x80;
        hi = 0xBF;
    }
    if (i == need + 1) {
        return i;
    }
    *bad = i;
    return 0;
}

// Bytes that need no change are gathered in [run, s) and put in one piece when an escape, a bad
// sequence or the end is reached.
template <class Sink>
void write_string(Sink& out, const char* text, size_t n) {
    static const char hex[] = "0123456789abcdef";
    out.put('"');
    const unsigned char* s = reinterpret_cast<const unsigned char*>(text);
    const unsigned char* e = s + n;
    const unsigned char* run = s;
    for (; s != e; ++s) {
        char esc = kEscape.t[*s];
        if (!esc) {
            continue;
        }
        size_t bad = 0;
        if (esc == '8') {
            size_t len = utf8_sequence(s, e, &bad);
            if (len) {
                s += len - 1;  // well-formed: part of the run
                continue;
            }
        }
        if (s != run) {
            out.put(reinterpret_cast<const char*>(run), static_cast<size_t>(s - run));
        }
        if (esc == '8') {
            out.put("\xEF\xBF\xBD", 3);  // U+FFFD REPLACEMENT CHARACTER
            // bad is at least 1, so s never moves back; the loop's ++s takes the last step. E0 80
            // gives two replacements, as 80 is refused after E0 and is then bad on its own.
            s += bad - 1;
        } else if (esc == 'u') {
            const char u[6] = {'\\', 'u', '0', '0', hex[*s >> 4], hex[*s & 15]};
            out.put(u, 6);
        } else {
            const char two[2] = {'\\', esc};
            out.put(two, 2);
        }
        run = s + 1;
    }
    if (s != run) {
        out.put(reinterpret_cast<const char*>(run), static_cast<size_t>(s - run));
    }
    out.put('"');
}

template <class Sink>
void write_double(Sink& out, double d, bool default_format, const char* format) {
    if (!std::isfinite(d)) {
        out.put("null", 4);  // JSON has no NaN or infinity
        return;
    }
    if (default_format) {
        char buf[32];
        // The buffer is filled while the arguments are evaluated, hence before put reads it.
        out.put(buf, format_double_default(buf, d));
    } else {
        std::string text;
        append_double_text(text, d, format);
        out.put(text.data(), text.size());
    }
}

// Writes a value that is not an object or array.
template <class Sink>
void write_scalar(Sink& out, const value& v, bool default_format, const char* format) {
    const Access::Payload& u = Access::payload(v);
    switch (Access::kind(v)) {
        case K_BOOL:
            if (u.b) {
                out.put("true", 4);
            } else {
                out.put("false", 5);
            }
            break;
        case K_INT: {
            char buf[24];
            std::to_chars_result r = std::to_chars(buf, buf + sizeof buf, u.i);
            // to_chars adds no terminating NUL, so the length comes from the returned pointer.
            out.put(buf, static_cast<size_t>(r.ptr - buf));
            break;
        }
        case K_DOUBLE:
            write_double(out, u.d, default_format, format);
            break;
        case K_STRING:
            write_string(out, u.s->chars(), u.s->len);
            break;
        case K_DATETIME: {
            char buf[64];
            write_string(out, buf, format_datetime(buf, u.t));
            break;
        }
        case K_BASE64: {
            std::string text;
            if (u.b64->__ptr && u.b64->__size > 0) {
                append_base64(text, u.b64->__ptr, static_cast<size_t>(u.b64->__size));
            }
            // Base64 characters never need escaping, so write_string is not used. Empty data gives
            // "".
            out.put('"');
            out.put(text.data(), text.size());
            out.put('"');
            break;
        }
        case K_RAW:
            // Copied out verbatim with no check or escaping, so the bytes must already be valid
            // JSON.
            if (u.raw->__ptr && u.raw->__size > 0) {
                out.put(reinterpret_cast<const char*>(u.raw->__ptr),
                        static_cast<size_t>(u.raw->__size));
            } else {
                out.put("null", 4);  // nothing would not be JSON
            }
            break;
        default:
            out.put("null", 4);
            break;
    }
}

// v is the value to write next and the stack holds the containers still open. For {"a":[1,2]} the
// object and then the array are pushed, 1 is written, the array advances to 2, and then both run
// out and are closed from the inside outwards.
template <class Sink>
void write_json(Sink& out, const value& root, const char* format) {
    const bool default_format = is_default_double_format(format);
    struct Frame {
        // Null for an array, which is how the closing loop picks the bracket and whether a name is
        // written.
        const Member* members;  // object, or
        const value* elems;     // array
        int i;
        int n;
    };
    SmallStack<Frame, 32> stack;
    const value* v = &root;
    for (;;) {
        unsigned char k = Access::kind(*v);
        // Only non-empty containers are pushed, so element 0 exists and the first child needs no
        // comma.
        if (k == K_STRUCT && Access::payload(*v).st->size() > 0) {
            const _struct& s = *Access::payload(*v).st;
            const Member* m = Access::members(s);
            stack.push_back({m, nullptr, 0, s.size()});
            out.put('{');
            write_string(out, m[0].name->chars(), m[0].name->len);
            out.put(':');
            v = &m[0].val;
            continue;
        }
        if (k == K_ARRAY && Access::payload(*v).ar->size() > 0) {
            const _array& a = *Access::payload(*v).ar;
            stack.push_back({nullptr, Access::elems(a), 0, a.size()});
            out.put('[');
            v = &Access::elems(a)[0];
            continue;
        }
        if (k == K_STRUCT) {
            out.put("{}", 2);
        } else if (k == K_ARRAY) {
            out.put("[]", 2);
        } else {
            write_scalar(out, *v, default_format, format);
        }
        // Tested after each leaf or empty container, so a broken connection ends the walk early.
        if (out.failed()) {
            return;
        }
        // Next sibling, closing the containers that are done.
        v = nullptr;
        while (!stack.empty()) {
            Frame& f = stack.back();
            if (++f.i < f.n) {
                out.put(',');
                if (f.members) {
                    write_string(out, f.members[f.i].name->chars(), f.members[f.i].name->len);
                    out.put(':');
                    v = &f.members[f.i].val;
                } else {
                    v = &f.elems[f.i];
                }
                break;
            }
            // f refers into the stack, so it must be read before the pop.
            out.put(f.members ? '}' : ']');
            stack.pop_back();
        }
        // No sibling was found at any level, so the root is complete.
        if (!v) {
            return;
        }
    }
}

}  // namespace

// Sends only the value; the caller must have begun the message and must end it. Failures with a
// non-null context are also stored in soap->error, which json_write returns.
int json_send(struct soap* soap, const value& v) {
    if (!soap) {
        return SOAP_EOF;
    }
    SoapSink sink(soap);
    try {
        // Text buffers can run out of memory midway, when earlier full buffers may already have
        // been sent.
        write_json(sink, v, soap->double_format);
    } catch (const std::bad_alloc&) {
        return soap->error = SOAP_EOM;
    }
    // The last partial buffer goes out only here, so the error check has to come after it.
    sink.flush();
    if (sink.failed()) {
        return soap->error = sink.error();
    }
    return SOAP_OK;
}

int json_send(struct soap* soap, const value* v) {
    if (!v) {
        return json_send(soap, value());
    }
    return json_send(soap, *v);
}

int json_write(struct soap* soap, const value& v) {
    if (!soap) {
        return SOAP_EOF;
    }
    // Stops at the first step that fails, so soap_end_send is not called after a failed send.
    if (soap_begin_send(soap) || json_send(soap, v) || soap_end_send(soap)) {
        return soap->error;
    }
    return SOAP_OK;
}

int json_write(struct soap* soap, const value* v) {
    if (!v) {
        return json_write(soap, value());
    }
    return json_write(soap, *v);
}

// The whole text is built first and written unformatted, so the stream's width and fill have no
// effect. Unlike json_send, std::bad_alloc passes to the caller.
std::ostream& operator<<(std::ostream& os, const value& v) {
    std::string text;
    StringSink sink(text);
    write_json(sink, v, v.soap ? v.soap->double_format : nullptr);
    return os.write(text.data(), static_cast<std::streamsize>(text.size()));
}
