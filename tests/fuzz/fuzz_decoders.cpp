// Fuzz target: the text, hex and URL converters of the utility library. Every
// decoder takes any bytes; the encoders' output decodes back to their input.
#include "mylib/myfunction.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

void expect_same(const char* what, const std::string& want, const std::string& got) {
    if (want == got)
        return;
    std::fprintf(stderr, "%s: round trip changed %zu bytes into %zu bytes\n", what, want.size(),
                 got.size());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);

    mylib::HexString2DecBuf(text);
    mylib::StringToOCT(text);
    mylib::StringPraseBase8(text);
    mylib::urlDecodePlus(text);
    mylib::URLDecode(text);

    expect_same("hex", text, mylib::HexString2DecBuf(mylib::DecBuf2HexString(text, false)));
    expect_same("hex spaced", text, mylib::HexString2DecBuf(mylib::DecBuf2HexString(text, true)));
    expect_same("URLEncode", text, mylib::URLDecode(mylib::URLEncode(text)));
    // The plus flavour stops at the first zero byte; the kept byte is copied raw.
    const char keep = size ? static_cast<char>(data[0]) : 'x';
    if (keep != '%' && keep != '\0') {
        const std::string upToZero = text.substr(0, text.find('\0'));
        expect_same("urlEncodePlus", upToZero,
                    mylib::urlDecodePlus(mylib::urlEncodePlus(text, keep)));
    }
    for (uint8_t b : {size ? data[0] : uint8_t(0), static_cast<uint8_t>(size)})
        expect_same("byte", std::string(1, static_cast<char>(b)),
                    mylib::HexString2DecBuf(mylib::DecBuf2HexString(b)));
    return 0;
}
