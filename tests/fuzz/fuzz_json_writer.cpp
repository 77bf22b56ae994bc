// Fuzz target: the SDK's JSON writer on values a plug-in could build, not only
// ones the reader made: the input bytes are a small program that makes
// objects, arrays, strings and names of any bytes, doubles of any bit pattern
// (NaN, infinities, subnormals, -0) and integers. The written text must read
// back, and writing what was read must give the same text again (a double
// -0 is written "-0", which reads back as the integer 0).
#include "fuzz_support.h"

#include <qir/plugin.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace {

class Program {
public:
    Program(const uint8_t* data, size_t size) : p_(data), e_(data + size) {}
    bool done() const { return p_ == e_; }
    uint8_t byte() { return p_ == e_ ? 0 : *p_++; }
    uint64_t word() {
        uint64_t w = 0;
        for (int i = 0; i < 8; ++i)
            w = w << 8 | byte();
        return w;
    }
    std::string bytes() {
        size_t n = byte() % 24;
        std::string s;
        while (n-- && !done())
            s += static_cast<char>(byte());
        return s;
    }

private:
    const uint8_t* p_;
    const uint8_t* e_;
};

// Fills v from the program; containers nest at most `depth` more levels.
void build(Program& prog, value& v, int depth) {
    switch (prog.byte() % 8) {
        case 0:
            v = static_cast<LONG64>(prog.word());
            break;
        case 1: {
            uint64_t b = prog.word();
            double d;
            std::memcpy(&d, &b, sizeof d);
            v = d;
            break;
        }
        case 2:
            v = prog.bytes();
            break;
        case 3:
            v = prog.byte() % 2 == 0;
            break;
        case 4:
            break;  // null
        case 5:
        case 6:
            if (depth > 0) {
                int n = prog.byte() % 5;
                for (int i = 0; i < n && !prog.done(); ++i)
                    build(prog, v[i], depth - 1);
                if (!v.is_array())
                    v.size(0);
            }
            break;
        default:
            if (depth > 0) {
                int n = prog.byte() % 5;
                for (int i = 0; i < n && !prog.done(); ++i) {
                    std::string name = prog.bytes();
                    build(prog, v[name.c_str()], depth - 1);
                }
                if (!v.is_struct())
                    v = _struct();
            }
            break;
    }
}

std::string text_of(const value& v) {
    std::ostringstream os;
    os << v;
    return os.str();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Program prog(data, size);
    value v;
    build(prog, v, 8);
    const std::string first = text_of(v);

    // The same text through a context's send path.
    struct soap* s = soap_new1(SOAP_C_UTFSTRING);
    std::string sent;
    s->user = &sent;
    s->fsend = [](struct soap* ctx, const char* p, size_t n) {
        static_cast<std::string*>(ctx->user)->append(p, n);
        return SOAP_OK;
    };
    soap_set_omode(s, SOAP_ENC_PLAIN);
    if (json_write(s, v) != SOAP_OK || sent != first) {
        std::fprintf(stderr, "json_write differs from operator<<\n%s\n%s\n", first.c_str(),
                     sent.c_str());
        std::abort();
    }
    soap_destroy(s);
    soap_end(s);
    soap_free(s);

    std::istringstream in(first);
    value back;
    in >> back;
    if (in.fail()) {
        std::fprintf(stderr, "written text does not read back:\n%s\n", first.c_str());
        std::abort();
    }
    in.peek();
    if (!in.eof()) {
        std::fprintf(stderr, "written text has something after the value:\n%s\n", first.c_str());
        std::abort();
    }
    const std::string second = text_of(back);
    if (qir_fuzz::without_negative_zero(first) != second) {
        std::fprintf(stderr, "read-back text differs:\n%s\n%s\n", first.c_str(), second.c_str());
        std::abort();
    }
    std::istringstream in2(second);
    value again;
    in2 >> again;
    if (in2.fail() || text_of(again) != second) {
        std::fprintf(stderr, "text is not a fixed point:\n%s\n%s\n", first.c_str(), second.c_str());
        std::abort();
    }
    return 0;
}
