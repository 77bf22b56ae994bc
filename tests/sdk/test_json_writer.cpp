// The JSON writer: string escapes, number formats, compact layout, and
// writing through a context's send path with an exact Content-Length.
#include "sdk_test_util.h"

#include <cmath>
#include <functional>
#include <limits>
#include <vector>

using sdktest::Ctx;

namespace {

// A string and the JSON expected for it. The escape test gives the expected text with its quotes,
// while the UTF-8 test leaves them out and adds them when comparing.
struct EscapeCase {
    std::string in;
    std::string json;
};

TEST(JsonWriter, StringEscapes) {
    // Some literals are split because a hex escape runs on as long as hex digits follow, so an
    // unsplit 1f and b would be read as one number. The length of 8 keeps the zero byte inside its
    // string. A slash and the byte 7F are written as they are.
    const std::vector<EscapeCase> cases = {
        {"plain", "\"plain\""},
        {"q\"uote", "\"q\\\"uote\""},
        {"back\\slash", "\"back\\\\slash\""},
        {"\b\t\n\f\r", "\"\\b\\t\\n\\f\\r\""},
        {"\x01", "\"\\u0001\""},
        {"a\x1f"
         "b",
         "\"a\\u001fb\""},
        {"\x0b\x0e", "\"\\u000b\\u000e\""},
        {std::string("nul\0byte", 8), "\"nul\\u0000byte\""},
        {"slash/", "\"slash/\""},
        {"\x7f", "\"\x7f\""},
        {"gr\xc3\xbc\xc3\x9f"
         "e \xe2\x82\xac",
         "\"gr\xc3\xbc\xc3\x9f"
         "e \xe2\x82\xac\""},
        {"", "\"\""},
    };
    for (const EscapeCase& c : cases) {
        value v;
        v = c.in;
        // The same value goes out by two ways, through the helper for JSON text and through a
        // stream, and both must give the same bytes.
        EXPECT_EQ(sdktest::write_json_text(v), c.json) << c.json;
        EXPECT_EQ(sdktest::stream_text(v), c.json);
    }
    // Member names are escaped the same way.
    value obj;
    obj["t\tab"] = 1;
    EXPECT_EQ(sdktest::write_json_text(obj), "{\"t\\tab\":1}");
}

// Well-formed UTF-8 is written unchanged; each maximal ill-formed subsequence
// becomes one U+FFFD, so the text is valid UTF-8 whatever the string held.
TEST(JsonWriter, IllFormedUtf8IsReplaced) {
    const std::string R = "\xef\xbf\xbd";
    // The first row holds the lowest and highest code points of the two-, three- and four-byte
    // forms, which must pass unchanged. For the others, count the replacements: after E0 the byte
    // 80 is not allowed, so E0 80 80 falls into three parts. E2 82 is a good beginning cut short
    // and counts as one.
    const std::vector<EscapeCase> cases = {
        {"\xc2\x80 \xdf\xbf \xe0\xa0\x80 \xef\xbf\xbf \xf0\x90\x80\x80 \xf4\x8f\xbf\xbf",
         "\xc2\x80 \xdf\xbf \xe0\xa0\x80 \xef\xbf\xbf \xf0\x90\x80\x80 \xf4\x8f\xbf\xbf"},
        {"\xff\xfe", R + R},  // never in UTF-8
        {"a\x80"
         "b",
         "a" + R + "b"},                                   // lone continuation byte
        {"\xc0\xaf", R + R},                               // overlong lead bytes
        {"\xe0\x80\x80", R + R + R},                       // overlong three-byte form
        {"\xed\xa0\x80", R + R + R},                       // encoded surrogate
        {"\xf4\x90\x80\x80", R + R + R + R},               // above U+10FFFF
        {"\xf5\x80", R + R},                               // lead byte past F4
        {"\xe2\x82", R},                                   // truncated at the end: one subpart
        {"\xe2\x82x", R + "x"},                            // truncated before ASCII
        {"\xf0\x9f\x98\xe2\x82\xac", R + "\xe2\x82\xac"},  // truncated before a whole one
        {"\xc3", R},
        {"q\"\xff\n", "q\\\"" + R + "\\n"},
    };
    for (const EscapeCase& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.in));
        value v;
        v = c.in;
        EXPECT_EQ(sdktest::write_json_text(v), "\"" + c.json + "\"");
        EXPECT_EQ(sdktest::stream_text(v), "\"" + c.json + "\"");
        // What was written reads back as valid JSON.
        Ctx ctx;
        value back(ctx);
        EXPECT_EQ(sdktest::read_plain(ctx, back, sdktest::write_json_text(v)), SOAP_OK);
    }
    value obj;
    // Member names go through the same replacement as string values.
    obj["k\xff"] = "v";
    EXPECT_EQ(sdktest::write_json_text(obj), "{\"k" + R + "\":\"v\"}");
}

// The value is made by a function because the C++ type of the assigned expression decides the
// kind: 3 would make an integer, 3.0 a double.
struct NumberCase {
    std::function<void(value&)> make;
    const char* json;
};

TEST(JsonWriter, NumberFormats) {
    // Doubles are written with 17 significant digits and without trailing zeros, so 0.1 shows its
    // rounding and 3.0 loses its fraction. Read back, that 3 is an integer. JSON has no form for
    // NaN or the infinities, so they become null.
    const std::vector<NumberCase> cases = {
        {[](value& v) { v = 0; }, "0"},
        {[](value& v) { v = -12; }, "-12"},
        {[](value& v) { v = std::numeric_limits<LONG64>::max(); }, "9223372036854775807"},
        {[](value& v) { v = std::numeric_limits<LONG64>::min(); }, "-9223372036854775808"},
        {[](value& v) { v = 0.1; }, "0.10000000000000001"},
        {[](value& v) { v = 3.0; }, "3"},
        {[](value& v) { v = -0.0; }, "-0"},
        {[](value& v) { v = 1e21; }, "1E+21"},
        {[](value& v) { v = 1.5e-7; }, "1.4999999999999999E-07"},
        {[](value& v) { v = 1e300; }, "1.0000000000000001E+300"},
        {[](value& v) { v = 5e-324; }, "4.9406564584124654E-324"},
        {[](value& v) { v = 123456789012345678.0; }, "1.2345678901234568E+17"},
        {[](value& v) { v = std::nan(""); }, "null"},
        {[](value& v) { v = HUGE_VAL; }, "null"},
        {[](value& v) { v = -HUGE_VAL; }, "null"},
    };
    for (const NumberCase& c : cases) {
        value v;
        c.make(v);
        EXPECT_EQ(sdktest::write_json_text(v), c.json);
    }
}

TEST(JsonWriter, ContextDoubleFormatIsHonoured) {
    Ctx ctx;
    // This format has six significant digits, so 0.1 comes out short where the default would give
    // 0.10000000000000001.
    ctx.get()->double_format = "%lG";
    soap_set_omode(ctx.get(), SOAP_ENC_PLAIN);
    value v(ctx);
    v[0] = 0.1;
    v[1] = 2.5e-9;
    ASSERT_EQ(json_write(ctx, v), SOAP_OK);
    EXPECT_EQ(ctx.wire.out, "[0.1,2.5E-09]");
}

TEST(JsonWriter, CompactLayoutOfEveryKind) {
    static const unsigned char bytes[] = {0, 1, 2, 250};
    value v;
    // Naming a member is enough to create it, and it starts as null.
    v["null"];
    v["t"] = true;
    v["f"] = false;
    v["i"] = 7;
    v["d"] = 2.5;
    v["s"] = "x";
    v["a"][0] = 1;
    v["a"][1]["k"] = "v";
    v["a"][2][0] = value();
    (void)static_cast<_struct&>(v["eo"]);
    (void)static_cast<_array&>(v["ea"]);
    // The first three bytes give AAEC, and the last one, 250, gives +g followed by two padding
    // signs.
    v["b64"] = _base64(nullptr, 4, bytes);
    v["dt"] = static_cast<ULONG64>(0);
    // Raw data is copied into the output as it stands, including the space after the colon. The
    // one without text below is written as null, so the result remains valid JSON.
    v["raw"] = _rawdata(nullptr, "{\"pre\": [1, 2]}");
    v["noraw"] = _rawdata();
    EXPECT_EQ(sdktest::write_json_text(v),
              "{\"null\":null,\"t\":true,\"f\":false,\"i\":7,\"d\":2.5,\"s\":\"x\","
              "\"a\":[1,{\"k\":\"v\"},[null]],\"eo\":{},\"ea\":[],\"b64\":\"AAEC+g==\","
              "\"dt\":\"1970-01-01T00:00:00Z\",\"raw\":{\"pre\": [1, 2]},\"noraw\":null}");
    EXPECT_EQ(sdktest::write_json_text(value()), "null");
}

TEST(JsonWriter, AnswerThroughSoapResponseHasExactContentLength) {
    for (size_t len : {size_t(10), size_t(9000), size_t(200000)}) {
        Ctx ctx;
        // A request is received to its end first, because soap_response then answers on the same
        // context.
        ctx.wire.in = sdktest::http_post("{}");
        ASSERT_EQ(soap_begin_recv(ctx), SOAP_OK);
        ASSERT_EQ(soap_end_recv(ctx), SOAP_OK);
        value result;
        result["data"] = std::string(len, 'z');
        result["tab"] = "\t";
        // With SOAP_FILE, gSOAP takes the content type of the answer from this field, so it has to
        // be set before soap_response.
        ctx.get()->http_content = "application/json; charset=utf-8";
        ASSERT_EQ(soap_response(ctx, SOAP_FILE), SOAP_OK);
        ASSERT_EQ(json_send(ctx, result), SOAP_OK);
        ASSERT_EQ(soap_end_send(ctx), SOAP_OK);
        const std::string& out = ctx.wire.out;
        // The blank line ends the header, and the four bytes of the separator belong to neither
        // part.
        size_t split = out.find("\r\n\r\n");
        ASSERT_NE(split, std::string::npos);
        std::string head = out.substr(0, split);
        std::string body = out.substr(split + 4);
        EXPECT_EQ(body, "{\"data\":\"" + std::string(len, 'z') + "\",\"tab\":\"\\t\"}");
        // The line end in the search text stops a longer number from matching: for 10 letters the
        // body has 32 bytes, and 320 must not pass. The header was cut off before its last line
        // end, so Content-Length is found only while another header follows it.
        EXPECT_NE(head.find("Content-Length: " + std::to_string(body.size()) + "\r\n"),
                  std::string::npos)
            << head;
    }
}

TEST(JsonWriter, DeepNestingIsWrittenIteratively) {
    const int depth = 200000;
    // Each step turns the innermost null into an array with one null element and moves into it.
    // The tree is thus built without recursion, and 200000 brackets surround one null at the end.
    value root;
    value* cur = &root;
    for (int i = 0; i < depth; ++i)
        cur = &(*cur)[0];
    std::string text = sdktest::write_json_text(root);
    EXPECT_EQ(text, std::string(depth, '[') + "null" + std::string(depth, ']'));
}

TEST(JsonWriter, PointerOverloadsAndNull) {
    Ctx ctx;
    soap_set_omode(ctx.get(), SOAP_ENC_PLAIN);
    value v(ctx, "p");
    ASSERT_EQ(json_write(ctx, &v), SOAP_OK);
    // The cast selects the overload for pointers. A null pointer is written as null and is no
    // error, and the second text follows the first without a separator.
    ASSERT_EQ(json_write(ctx, static_cast<const value*>(nullptr)), SOAP_OK);
    EXPECT_EQ(ctx.wire.out, "\"p\"null");
}

}  // namespace
