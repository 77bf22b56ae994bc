// Code written against gSOAP's C++ XML-RPC/JSON API compiles against
// <qir/plugin.h> unchanged and does what that API documents. The snippets
// follow the API's own examples.
#include "tests/sdk/sdk_test_util.h"

#include <cstdio>
#include <ctime>
#include <iostream>
#include <sstream>
#include <string>

using namespace std;
using sdktest::Ctx;

namespace {

TEST(GsoapApi, AssignmentsAndContainers) {
    Ctx owner;
    soap* ctx = owner.get();
    // %G keeps six significant digits, so 99.99 and 2.8 have short forms. ResponseInspection
    // leaves the format alone and gets 3.1400000000000001 for 3.14.
    ctx->double_format = "%lG";
    value v(ctx);
    // One value is reused throughout: each assignment replaces both the content and the type left
    // by the one before.
    v = 12345LL;
    EXPECT_TRUE(v.is_int());
    v = 12.34;
    v = "abc";
    v = string("abc");
    v = L"xyz";
    v = wstring(L"xyz");
    v = false;
    // The unsigned 64-bit type is what selects a dateTime; the signed 12345LL above gave an int.
    v = (ULONG64)time(0);
    EXPECT_TRUE(v.is_dateTime());

    // Indexing turns the dateTime into an array, which grows by one element with each new index.
    v[0] = 24;
    v[1] = 99.99;
    v[2] = "abc";
    EXPECT_EQ(sdktest::stream_text(v), "[24,99.99,\"abc\"]");

    int ints[] = {1, 2, 3};
    // std::copy does not grow its target, so the array must have all three elements before begin()
    // is written through.
    v.size(3);
    std::copy(ints, ints + 3, v.begin());
    EXPECT_EQ(sdktest::stream_text(v), "[1,2,3]");

    value w(ctx);
    w["name"] = "gsoap";
    w["major"] = 2.8;
    // The wide key is stored as UTF-8: U+00A9 becomes the two bytes c2 a9 in the expected text.
    w[L"\u00a9"] = 2015;
    EXPECT_EQ(sdktest::stream_text(w), "{\"name\":\"gsoap\",\"major\":2.8,\"\xc2\xa9\":2015}");

    value u(ctx);
    // Each step of the chain creates what is missing: u becomes an array, u[0] a struct and "toys"
    // an array inside it.
    u[0]["name"] = "bob";
    u[0]["toys"][0] = "ball";
    u[0]["toys"][1] = "furby";
    EXPECT_EQ(sdktest::stream_text(u), "[{\"name\":\"bob\",\"toys\":[\"ball\",\"furby\"]}]");
    EXPECT_FALSE(u.is_null());
    EXPECT_TRUE(u.is_array());
    EXPECT_EQ(u.size(), 1);
    EXPECT_FALSE(u.has(1));
    // Negative positions count from the end, so -1 in an array of one element is index 0.
    EXPECT_EQ(u.nth(-1), 0);
    EXPECT_TRUE(u[0].is_struct());
    EXPECT_TRUE(u[0].has("name"));
    EXPECT_EQ(u[0].nth("name"), 0);
    // A struct can be indexed by position too; member 0 is "name", which holds "bob".
    EXPECT_TRUE(u[0][0].is_string());
    EXPECT_TRUE(u[0]["toys"].is_array());
    EXPECT_FALSE(u[0]["toys"].empty());

    unsigned char raw100[100] = {0};
    _base64 img(ctx, 100, raw100);
    v = img;
    EXPECT_TRUE(v.is_base64());
}

TEST(GsoapApi, ValueAndReferenceModels) {
    Ctx owner;
    soap* ctx = owner.get();
    value x(ctx), y(ctx);
    x = 1;
    // A number is copied by assignment, so y keeps 1 when x becomes 2.
    y = x;
    x = 2;
    std::ostringstream out;
    out << "x = " << x << " and y = " << y;
    value a(ctx), b(ctx);
    a["num"] = 1;
    // A struct is shared by assignment: b refers to the same members as a, so the later a["num"] =
    // 2 shows through b as well.
    b = a;
    a["num"] = 2;
    out << " and a.num = " << a["num"] << " and b.num = " << b["num"];
    EXPECT_EQ(out.str(), "x = 2 and y = 1 and a.num = 2 and b.num = 2");

    value c(ctx), d(ctx);
    c["num"] = 1;
    // The target comes before the source. This copy is deep, so d["num"] stays 1 after c changes.
    soap_dup_value(ctx, &d, &c);
    c["num"] = 2;
    EXPECT_EQ((int)d["num"], 1);
}

TEST(GsoapApi, CastsAndIterators) {
    Ctx owner;
    soap* ctx = owner.get();
    value v(ctx);
    v = "42";
    double dbl = (double)v;
    int i = (int)v;
    LONG64 l = (LONG64)v;
    char* s = (char*)v;
    string str = (string)v;
    wchar_t* ws = (wchar_t*)v;
    wstring wstr = (wstring)v;
    // The text "42" converts to the number 42 but not to true.
    bool flag = (bool)v;
    int64_t n = v;
    EXPECT_EQ(dbl, 42.0);
    EXPECT_EQ(i, 42);
    EXPECT_EQ(l, 42);
    EXPECT_STREQ(s, "42");
    EXPECT_EQ(str, "42");
    EXPECT_EQ(wstring(ws), L"42");
    EXPECT_EQ(wstr, L"42");
    EXPECT_FALSE(flag);
    EXPECT_EQ(n, 42);
    // The bytes of the string become the binary data, hence a size of 2.
    _base64 b64 = (_base64)v;
    EXPECT_EQ(b64.size(), 2);

    value r(ctx);
    r["a"] = 1;
    r["b"] = 2;
    std::string names;
    for (value::iterator it = r.begin(); it != r.end(); ++it) {
        int index = it.index();
        const char* name = it.name();
        value& element = *it;
        // Casting the int element to text gives "0" + "a" + "1", then "1" + "b" + "2", joined as
        // 0a11b2.
        names += std::to_string(index) + name + (const char*)element;
    }
    EXPECT_EQ(names, "0a11b2");
    if (r.is_struct()) {
        // A reference into r, not a copy, so writing through the iterator changes r itself.
        _struct& rec = r;
        for (_struct::iterator it = rec.begin(); it != rec.end(); ++it) {
            const char* member_name = it.name();
            value& member_value = *it;
            member_value = string(member_name) + "!";
        }
    }
    EXPECT_EQ(sdktest::stream_text(r), "{\"a\":\"a!\",\"b\":\"b!\"}");
    value arr(ctx);
    // Makes arr an empty array first, so that size() is 0 and the macro's write at arr[arr.size()]
    // appends, growing the array by one each time.
    arr.size(0);
#define QUERY_YIELD(val) arr[arr.size()] = val
    QUERY_YIELD(r["a"]);
    QUERY_YIELD(r["b"]);
    if (arr.is_array()) {
        _array& vec = arr;
        for (_array::iterator it = vec.begin(); it != vec.end(); ++it) {
            int array_index = it.index();
            value& array_value = *it;
            array_value = array_index;
        }
    }
    EXPECT_EQ(sdktest::stream_text(arr), "[0,1]");
}

TEST(GsoapApi, ResponseInspection) {
    Ctx owner;
    soap* ctx = owner.get();
    value response(ctx);
    std::istringstream in("[ [1, \"2\", 3.14, true], {\"name\": \"john\", \"age\": 24} ]");
    in >> response;
    // The value was made with ctx, so a parse failure in operator>> shows up in the context's
    // error.
    ASSERT_FALSE(ctx->error);
    EXPECT_TRUE(response[0].is_array() && !response[0].empty());
    // No casts from here on: the declared type of each variable picks the conversion.
    const char* str = response[0][1];
    const std::string& st = response[0][1];
    const wchar_t* w = response[0][1];
    bool flag = response[0][3];
    LONG64 num = response[0][0];
    double real = response[0][2];
    EXPECT_STREQ(str, "2");
    EXPECT_EQ(st, "2");
    EXPECT_STREQ(w, L"2");
    EXPECT_TRUE(flag);
    EXPECT_EQ(num, 1);
    EXPECT_EQ(real, 3.14);
    EXPECT_EQ(std::string(response[1]["name"]), "john");
    EXPECT_EQ((int)response[1]["age"], 24);
    double sum = 0.0;
    for (int k = 0; k < response[0].size(); k++) {
        // The string "2" and the boolean are not numbers and are passed over, so the sum is 1 +
        // 3.14 = 4.14.
        if (response[0][k].is_number())
            sum += (double)response[0][k];
    }
    EXPECT_DOUBLE_EQ(sum, 4.14);
    char line[64];
    // A struct has no text form and converts to an empty string, so nothing follows the bar.
    std::snprintf(line, sizeof line, "%s|%s", (const char*)response[0][2],
                  (const char*)response[1]);
    EXPECT_STREQ(line, "3.1400000000000001|");

    value res(ctx);
    res["id"] = 1;
    // Naming a member is enough to add it with a null value, so the check below asks is_null() as
    // well as has().
    res["error"];
    EXPECT_FALSE(res.has("error") && !res["error"].is_null());
    EXPECT_FALSE((int)res["id"] != 1);

    // Raw data is kept as text and not parsed, so even the blanks inside the brackets come back
    // unchanged.
    _rawdata blob(ctx, "[ true, 123, { \"key\": 456 } ]");
    value v(ctx);
    v = blob;
    ASSERT_TRUE(v.is_rawdata());
    _rawdata copy = (_rawdata)v;
    size_t size = copy.size();
    char* data = copy.ptr();
    EXPECT_EQ(std::string(data, size), "[ true, 123, { \"key\": 456 } ]");
    char* text = v;
    EXPECT_STREQ(text, "[ true, 123, { \"key\": 456 } ]");
}

TEST(GsoapApi, RestServerSequence) {
    Ctx owner;
    soap* ctx = owner.get();
    owner.wire.in =
        sdktest::http_post("{\"method\":\"echo\",\"params\":[\"Hello World!\"],\"id\":1}");
    value request(ctx), response(ctx);
    // Each call returns zero on success and || stops at the first error, so a later step never
    // runs on a failed one.
    ASSERT_FALSE(soap_begin_recv(ctx) || json_recv(ctx, request) || soap_end_recv(ctx));
    response["jsonrpc"] = "2.0";
    response["result"] = request["params"][0];
    response["id"] = request["id"];
    // Must be set before soap_response(), which writes it as the content type of a SOAP_FILE
    // answer.
    ctx->http_content = "application/json; charset=utf-8";
    ASSERT_FALSE(soap_response(ctx, SOAP_FILE) || json_send(ctx, response) || soap_end_send(ctx));
    const std::string& out = owner.wire.out;
    // Skips the HTTP header: the body starts four bytes after the start of the blank-line
    // sequence.
    EXPECT_EQ(out.substr(out.find("\r\n\r\n") + 4),
              "{\"jsonrpc\":\"2.0\",\"result\":\"Hello World!\",\"id\":1}");
    // Allocated in the context and released by Ctx's destructor; it must not be deleted here.
    value* p = new_value(ctx);
    *p = request;
    // Appends to the same wire.out that out refers to, so it has to follow the body check.
    EXPECT_EQ(json_write(ctx, p), SOAP_OK);
}

}  // namespace
