// The value type: text forms, conversions, sharing, member access,
// iteration and memory ownership.
#include "tests/sdk/sdk_test_util.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <climits>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

using sdktest::Ctx;

namespace {

// There is no terminating NUL, so the length 7 has to travel with the pointer. Seven bytes are two
// groups of three and one left over, which makes the base64 text 12 characters long and gives it
// two padding signs.
const unsigned char kBytes[] = {'h', 'e', 'l', 'l', 'o', '!', '?'};

// make fills a value that the caller created, so one case can run on a heap value and again on a
// value that belongs to a context.
struct TextCase {
    const char* what;
    std::function<void(value&)> make;
    const char* text;
};

// Doubles are expected with 17 significant digits, hence 0.10000000000000001 for 0.1. The cast to
// ULONG64 is what selects a date-time: 86400 * 365 seconds is one year of 365 days after the start
// of 1970. Objects and arrays have no text form of their own and give an empty string, while null
// gives "null".
std::vector<TextCase> text_cases() {
    return {
        {"null", [](value&) {}, "null"},
        {"true", [](value& v) { v = true; }, "true"},
        {"false", [](value& v) { v = false; }, "false"},
        {"int", [](value& v) { v = 42; }, "42"},
        {"negative int", [](value& v) { v = -7; }, "-7"},
        {"LONG64 min", [](value& v) { v = std::numeric_limits<LONG64>::min(); },
         "-9223372036854775808"},
        {"double 0.1", [](value& v) { v = 0.1; }, "0.10000000000000001"},
        {"double 1", [](value& v) { v = 1.0; }, "1"},
        {"double 1e21", [](value& v) { v = 1e21; }, "1E+21"},
        {"double -0", [](value& v) { v = -0.0; }, "-0"},
        {"double 1.5e-7", [](value& v) { v = 1.5e-7; }, "1.4999999999999999E-07"},
        {"NaN", [](value& v) { v = std::nan(""); }, "NaN"},
        {"INF", [](value& v) { v = HUGE_VAL; }, "INF"},
        {"-INF", [](value& v) { v = -HUGE_VAL; }, "-INF"},
        {"string", [](value& v) { v = "abc"; }, "abc"},
        {"std::string", [](value& v) { v = std::string("x y"); }, "x y"},
        {"base64", [](value& v) { v = _base64(nullptr, 7, kBytes); }, "aGVsbG8hPw=="},
        {"dateTime", [](value& v) { v = static_cast<ULONG64>(86400 * 365); },
         "1971-01-01T00:00:00Z"},
        {"rawdata", [](value& v) { v = _rawdata(nullptr, "[1,2]"); }, "[1,2]"},
        {"object", [](value& v) { v["a"] = 1; }, ""},
        {"empty object", [](value& v) { (void)static_cast<_struct&>(v); }, ""},
        {"array", [](value& v) { v[0] = 1; }, ""},
    };
}

TEST(ValueText, TextFormsWithAndWithoutContext) {
    Ctx ctx;
    for (const TextCase& c : text_cases()) {
        SCOPED_TRACE(c.what);
        value heap;
        c.make(heap);
        EXPECT_EQ(static_cast<std::string>(heap), c.text);
        // The same text is asked for as std::string and as a character pointer, because these are
        // separate conversions that have to agree.
        EXPECT_STREQ(static_cast<char*>(heap), c.text);
        value in_ctx(ctx);
        c.make(in_ctx);
        EXPECT_EQ(static_cast<std::string>(in_ctx), c.text);
        EXPECT_STREQ(static_cast<const char*>(in_ctx), c.text);
    }
}

TEST(ValueText, MissingMemberIsNullAndConstAccessAddsNothing) {
    value v;
    v["a"] = 1;
    // The const reference selects the const operator[], which must answer a missing name or index
    // with a null value. The same lookup through v itself would add the member and make the size
    // 2.
    const value& cv = v;
    EXPECT_EQ(static_cast<std::string>(cv["nope"]), "null");
    EXPECT_EQ(static_cast<std::string>(cv[5]), "null");
    EXPECT_EQ(v.size(), 1);
    EXPECT_FALSE(v.has("nope"));
}

TEST(ValueText, DoublesPrintLikeGsoap) {
    Ctx ctx;
    std::vector<double> ds = {0.1,      1.0 / 3,
                              2.5,      100,
                              1e15,     1e16,
                              1e17,     1e-5,
                              123.456,  -77.25,
                              5e-324,   1.7976931348623157e308,
                              2.2e-308, 9007199254740993.0,
                              0.000123, 6.02214076e23};
    // The seed is fixed, so every run tests the same numbers and a failure can be repeated. The
    // unsigned arithmetic wraps by definition.
    unsigned seed = 12345;
    for (int i = 0; i < 2000; ++i) {
        seed = seed * 1103515245u + 12345u;
        // The seed fills the upper half with sign, exponent and leading fraction bits, and a
        // wrapped 32-bit product fills the lower half. The doubles therefore spread over the whole
        // range of magnitudes instead of clustering near 1.
        uint64_t bits = (static_cast<uint64_t>(seed) << 32) ^ (seed * 2654435761u);
        double d;
        std::memcpy(&d, &bits, sizeof d);
        // Random bits can also form NaN or an infinity. These are left out here, as their texts
        // are fixed cases in text_cases.
        if (std::isfinite(d))
            ds.push_back(d);
    }
    for (double d : ds) {
        value v(nullptr, d);
        // gSOAP's own conversion is the reference, so the expected text is not written down a
        // second time. ASSERT stops at the first mismatch instead of reporting up to two thousand.
        ASSERT_EQ(static_cast<std::string>(v), soap_double2s(ctx, d)) << d;
    }
}

TEST(ValueText, DateTimeAndBase64MatchGsoap) {
    Ctx ctx;
    // The last time is greater than 2147483647, so it would not survive a signed 32-bit integer on
    // the way.
    for (ULONG64 t : {0ull, 1ull, 951782400ull, 1700000000ull, 4102444800ull}) {
        value v(nullptr, t);
        EXPECT_EQ(static_cast<std::string>(v), soap_dateTime2s(ctx, static_cast<time_t>(t)));
    }
    std::string bytes;
    // bytes holds exactly n bytes in each round, since one is appended after the check. Lengths 0
    // to 7 cover the empty blob and every remainder of a division by three, and so each form of
    // padding.
    for (int n = 0; n < 8; ++n) {
        value v;
        v = _base64(nullptr, n, reinterpret_cast<const unsigned char*>(bytes.data()));
        const char* expected =
            soap_s2base64(ctx, reinterpret_cast<const unsigned char*>(bytes.data()), nullptr, n);
        // A null result from gSOAP is treated as the empty text, because a std::string must not be
        // built from a null pointer.
        EXPECT_EQ(static_cast<std::string>(v), expected ? expected : "") << n;
        // Bytes from 0xF0 up are negative where char is signed, so a missing cast to unsigned char
        // would show in the encoded text.
        bytes += static_cast<char>(0xF0 + n);
    }
}

TEST(ValueText, CharPointersOfNumbersStayValidForSeveralConversions) {
    value a, b;
    a = 1;
    b = 2;
    // Both pointers are taken before either is read. If conversions shared a single buffer, the
    // second would overwrite the first and pa would read "2".
    const char* pa = a;
    const char* pb = b;
    EXPECT_STREQ(pa, "1");
    EXPECT_STREQ(pb, "2");
}

// One source value with the result expected from each conversion. as_bool is true for the boolean
// true alone: 42, "12" and even the string "true" convert to false.
struct NumCase {
    const char* what;
    std::function<void(value&)> make;
    int as_int;
    LONG64 as_long;
    double as_double;
    bool as_bool;
};

TEST(ValueConversions, NumbersBooleansStringsAndOthers) {
    // Out-of-range input depends on the source type. The integer 2 to the power 40 becomes 0 as an
    // int, which is what its low 32 bits hold, while the double 1e300 stops at INT_MAX and at the
    // LONG64 maximum. Fractions are cut toward zero, so -2.9 gives -2, and NaN gives 0.
    const std::vector<NumCase> cases = {
        {"int", [](value& v) { v = 42; }, 42, 42, 42.0, false},
        {"LONG64 large", [](value& v) { v = static_cast<LONG64>(1) << 40; }, 0,
         static_cast<LONG64>(1) << 40, 1099511627776.0, false},
        {"double", [](value& v) { v = 2.9; }, 2, 2, 2.9, false},
        {"negative double", [](value& v) { v = -2.9; }, -2, -2, -2.9, false},
        {"huge double", [](value& v) { v = 1e300; }, INT_MAX, std::numeric_limits<LONG64>::max(),
         1e300, false},
        {"NaN", [](value& v) { v = std::nan(""); }, 0, 0, std::nan(""), false},
        {"true", [](value& v) { v = true; }, 1, 1, 1.0, true},
        {"false", [](value& v) { v = false; }, 0, 0, 0.0, false},
        {"numeric string", [](value& v) { v = "12"; }, 12, 12, 12.0, false},
        {"decimal string", [](value& v) { v = "1.5"; }, 1, 1, 1.5, false},
        {"padded string", [](value& v) { v = " 7 "; }, 7, 7, 7.0, false},
        {"other string", [](value& v) { v = "abc"; }, 0, 0, 0.0, false},
        {"string true", [](value& v) { v = "true"; }, 0, 0, 0.0, false},
        {"null", [](value&) {}, 0, 0, 0.0, false},
        {"object", [](value& v) { v["a"] = 5; }, 0, 0, 0.0, false},
        {"dateTime", [](value& v) { v = static_cast<ULONG64>(99); }, 99, 99, 99.0, false},
    };
    for (const NumCase& c : cases) {
        SCOPED_TRACE(c.what);
        value v;
        c.make(v);
        EXPECT_EQ(static_cast<int>(v), c.as_int);
        EXPECT_EQ(static_cast<LONG64>(v), c.as_long);
        // NaN compares unequal to itself, so it needs a check of its own.
        if (std::isnan(c.as_double))
            EXPECT_TRUE(std::isnan(static_cast<double>(v)));
        else
            EXPECT_DOUBLE_EQ(static_cast<double>(v), c.as_double);
        EXPECT_EQ(static_cast<bool>(v), c.as_bool);
        EXPECT_EQ(v.is_true(), c.as_bool);
    }
}

TEST(ValueConversions, TypePredicates) {
    // One variable goes through all the types, so each step also checks that an assignment leaves
    // nothing of the previous type behind.
    value v;
    EXPECT_TRUE(v.is_null());
    v = 1;
    EXPECT_TRUE(v.is_int() && v.is_number() && !v.is_double() && !v.is_null());
    v = 1.5;
    EXPECT_TRUE(v.is_double() && v.is_number() && !v.is_int());
    v = false;
    EXPECT_TRUE(v.is_bool() && v.is_false() && !v.is_true());
    v = "s";
    EXPECT_TRUE(v.is_string() && !v.is_number());
    v = static_cast<ULONG64>(5);
    EXPECT_TRUE(v.is_dateTime() && !v.is_string());
    v = _base64();
    EXPECT_TRUE(v.is_base64());
    v = _rawdata(nullptr, "1");
    EXPECT_TRUE(v.is_rawdata());
    // Indexing a value that is not an array turns it into one, and the name lookup below turns
    // that array into an object.
    v[0] = 1;
    EXPECT_TRUE(v.is_array() && !v.is_struct());
    v["a"] = 1;
    EXPECT_TRUE(v.is_struct() && !v.is_array());
}

TEST(ValueConversions, IntegerTypesWithoutOwnOverload) {
    value v;
    v = 5LL;
    EXPECT_TRUE(v.is_int());
    v = 7u;
    EXPECT_EQ(static_cast<LONG64>(v), 7);
    v = static_cast<short>(-3);
    EXPECT_EQ(static_cast<int>(v), -3);
    value w(nullptr, 9ull);  // a date-time only where ULONG64 is unsigned long long
    // Both sides are computed, so the test holds on platforms where ULONG64 is another type. The
    // number 9 must read back either way.
    EXPECT_EQ(w.is_dateTime(), (std::is_same<unsigned long long, ULONG64>::value));
    EXPECT_EQ(static_cast<LONG64>(w), 9);
}

TEST(ValueConversions, DateTimeFromIsoString) {
    value v;
    v = "1971-01-01T00:00:00Z";
    EXPECT_EQ(static_cast<ULONG64>(v), 86400ull * 365);
    // The offset is subtracted: 02:00 at +02:00 is 00:00 UTC, so the result equals the one above.
    v = "1971-01-01T02:00:00+02:00";
    EXPECT_EQ(static_cast<ULONG64>(v), 86400ull * 365);
    // Text that does not parse as a date gives 0, the same result as the start of 1970.
    v = "not a date";
    EXPECT_EQ(static_cast<ULONG64>(v), 0ull);
}

TEST(ValueConversions, WideStringsRoundTripThroughUtf8) {
    value v;
    v = L"gr\u00fc\u00dfe \u20ac \U0001F600";
    // The expected literal is split before the "e" because a hex escape takes in every hex digit
    // that follows, and "\x9fe" would be read as one escape. The last character needs four bytes
    // in UTF-8.
    EXPECT_EQ(static_cast<std::string>(v),
              "gr\xc3\xbc\xc3\x9f"
              "e \xe2\x82\xac \xf0\x9f\x98\x80");
    EXPECT_EQ(static_cast<std::wstring>(v), L"gr\u00fc\u00dfe \u20ac \U0001F600");
    EXPECT_EQ(std::wstring(static_cast<wchar_t*>(v)), L"gr\u00fc\u00dfe \u20ac \U0001F600");
    // A wide member name is stored as UTF-8, so the narrow spelling finds the same member.
    v[L"k\u00e9y"] = 1;
    EXPECT_TRUE(v.has("k\xc3\xa9y"));
}

// ---------------------------------------------------------------- sharing

TEST(ValueSharing, AtomsAreCopiedCompoundsShared) {
    Ctx ctx;
    // The sharing rules must be the same for heap values and for values in a context, so
    // everything runs once with each.
    for (struct soap* s : {static_cast<struct soap*>(nullptr), ctx.get()}) {
        SCOPED_TRACE(s ? "context" : "heap");
        value x(s), y(s);
        x = 1;
        y = x;
        x = 2;
        EXPECT_EQ(static_cast<int>(y), 1);

        value a(s), b(s);
        a["num"] = 1;
        // Assigning an object makes b refer to the same members. The later write through a is
        // therefore seen through b, unlike the integer above, where y keeps 1.
        b = a;
        a["num"] = 2;
        EXPECT_EQ(static_cast<int>(b["num"]), 2);
        value c(a);  // copy construction shares as well
        c["more"] = true;
        EXPECT_TRUE(a.has("more"));

        value arr(s);
        arr[0] = "x";
        value arr2 = arr;
        // Index 1 lies just past the end and extends the array. arr shares it, so its size becomes
        // 2 as well.
        arr2[1] = "y";
        EXPECT_EQ(arr.size(), 2);

        value str(s, "shared");
        value str2 = str;
        // Equal pointers show that both values use the same characters, which equal text alone
        // would not prove.
        EXPECT_EQ(static_cast<char*>(str), static_cast<char*>(str2));
    }
}

TEST(ValueSharing, HeapContentsGivenToAContextAreCopiedIntoIt) {
    Ctx ctx;
    value in_ctx(ctx);
    {
        value heap;
        heap["name"] = "bob";
        heap["toys"][0] = "ball";
        // The member belongs to the context while heap lives only to the end of this block.
        // Sharing would leave the context with freed memory, so the assignment has to copy the
        // whole tree.
        in_ctx["person"] = heap;
        heap["name"] = "changed";  // a new string: the context's copy keeps the old one
    }                              // heap contents freed here; the context's copy must survive
    EXPECT_EQ(static_cast<std::string>(in_ctx["person"]["name"]), "bob");
    EXPECT_EQ(static_cast<std::string>(in_ctx["person"]["toys"][0]), "ball");
}

TEST(ValueSharing, HeapValueSharesContextContentsWithoutCopying) {
    Ctx ctx;
    value request(ctx);
    request["funcname"] = "echo";
    value result;
    result["request"] = request;
    // This is the opposite direction: a heap value may point into a context's memory, and equal
    // pointers prove that nothing was copied. ctx is declared before result and so is destroyed
    // after it.
    EXPECT_EQ(static_cast<char*>(result["request"]["funcname"]),
              static_cast<char*>(request["funcname"]));
    result = request;
    EXPECT_EQ(static_cast<std::string>(result["funcname"]), "echo");
}

TEST(ValueSharing, DupValueMakesAnIndependentDeepCopy) {
    Ctx ctx;
    // Only the target of the copy varies, heap or context. The source always lives in the context.
    for (struct soap* s : {static_cast<struct soap*>(nullptr), ctx.get()}) {
        value a(ctx);
        a["list"][0] = 1;
        a["name"] = "n";
        value b;
        soap_dup_value(s, &b, &a);
        a["list"][0] = 2;
        a["name"] = "m";
        EXPECT_EQ(static_cast<int>(b["list"][0]), 1);
        EXPECT_EQ(static_cast<std::string>(b["name"]), "n");
        EXPECT_NE(static_cast<char*>(b["name"]), static_cast<char*>(a["name"]));
    }
    value three(nullptr, 3);
    // With no target given, the function creates the value in the context and returns it.
    value* fresh = soap_dup_value(ctx, nullptr, &three);
    EXPECT_EQ(static_cast<int>(*fresh), 3);
}

// Blocks of a context's memory (gSOAP links each block it hands out into
// the context's list).
size_t context_blocks(struct soap* ctx) {
    size_t n = 0;
    // The first word of each link points to the next, and a null pointer ends the list.
    for (void* link = ctx->alist; link != nullptr; link = *static_cast<void**>(link)) {
        ++n;
    }
    return n;
}

// A copy into a context lays out every kind of node (names, strings with NUL,
// empty and nested containers, blobs) in blocks taken for the whole copy: one
// for a small tree. The copy stays an ordinary value: independent of its
// source, and its objects and arrays still grow.
TEST(ValueSharing, DupIntoAContextTakesOneBlockForASmallTree) {
    Ctx source_ctx;
    for (struct soap* source_dom : {static_cast<struct soap*>(nullptr), source_ctx.get()}) {
        value a(source_dom);
        a["name"] = "n";
        // The explicit length keeps the NUL and the "b" after it. Built from a plain character
        // pointer, the string would end after the "a".
        a["nul"] = std::string("a\0b", 3);
        a["list"][0] = 1;
        a["list"][1] = "two";
        a["list"][2]["deep"][0] = true;
        a["empty object"] = _struct(source_dom);
        a["empty array"] = _array(source_dom);
        a["bytes"] = _base64(source_dom, 7, kBytes);
        a["raw"] = _rawdata(source_dom, "[1,2]");
        a[""] = 2.5;
        // The text is taken before a is changed below, so it describes the tree as it was copied.
        const std::string text = sdktest::write_json_text(a);

        // The copy gets a context of its own. Building the source in source_ctx therefore adds
        // nothing to the blocks counted here.
        Ctx ctx;
        const size_t before = context_blocks(ctx);
        value* b = soap_dup_value(ctx, nullptr, &a);
        // new_value's own slot, and one block for the whole copy.
        EXPECT_EQ(context_blocks(ctx), before + 2);
        EXPECT_EQ(sdktest::write_json_text(*b), text);
        EXPECT_NE(static_cast<char*>((*b)["name"]), static_cast<char*>(a["name"]));

        // From here both trees are changed, the source to show that the copy does not follow it,
        // and the copy to show that nodes laid out side by side in one block can still grow.
        a["list"][1] = "changed";
        a["name"] = "m";
        (*b)["list"][3] = "grown";
        (*b)["empty object"]["k"] = "v";
        // Twenty more members force the object to grow well beyond the ten it was copied with.
        for (int i = 0; i < 20; ++i) {
            (*b)["added " + std::to_string(i)] = i;
        }
        EXPECT_EQ(static_cast<std::string>((*b)["name"]), "n");
        EXPECT_EQ(static_cast<std::string>((*b)["list"][1]), "two");
        EXPECT_EQ(static_cast<std::string>((*b)["list"][3]), "grown");
        EXPECT_EQ(static_cast<std::string>((*b)["nul"]), std::string("a\0b", 3));
        EXPECT_EQ(static_cast<int>((*b)["added 19"]), 19);
        // The growth of one container must not spill into its neighbours: the empty object holds
        // just its new member, and the nested list element is unchanged.
        EXPECT_EQ(sdktest::write_json_text((*b)["empty object"]), "{\"k\":\"v\"}");
        EXPECT_EQ(sdktest::write_json_text((*b)["list"][2]), "{\"deep\":[true]}");
    }
}

// A tree too large for one block is copied whole all the same.
TEST(ValueSharing, DupIntoAContextOfALargeTree) {
    value a;
    for (int i = 0; i < 3000; ++i) {
        // The texts alone come to 3000 times 100 characters. The letter changes with the index, so
        // elements that were mixed up would show in the comparison.
        a["items"][i]["text"] = std::string(100, static_cast<char>('a' + i % 26));
    }
    Ctx ctx;
    value b(ctx);
    soap_dup_value(ctx, &b, &a);
    EXPECT_EQ(sdktest::write_json_text(b), sdktest::write_json_text(a));
}

TEST(ValueSharing, MoveLeavesTheSourceNull) {
    value a;
    a["k"] = "v";
    // The contents pass to b without leaving a second holder, so a is null afterwards rather than
    // sharing the object.
    value b(std::move(a));
    EXPECT_TRUE(b.is_struct());
    EXPECT_TRUE(a.is_null());  // NOLINT(bugprone-use-after-move)
    value c;
    c = std::move(b);
    EXPECT_EQ(static_cast<std::string>(c["k"]), "v");
}

// ---------------------------------------------------------------- access

TEST(ValueAccess, NonConstNameLookupAddsMembersAndMakesObjects) {
    // A starting state for the lookup. Whatever the value held before, a lookup by name must
    // replace it with an object.
    struct Start {
        const char* what;
        std::function<void(value&)> make;
    };
    const std::vector<Start> starts = {
        {"null", [](value&) {}},
        {"int", [](value& v) { v = 3; }},
        {"string", [](value& v) { v = "s"; }},
        {"array", [](value& v) { v[0] = 1; }},
    };
    Ctx ctx;
    for (const Start& st : starts) {
        for (struct soap* s : {static_cast<struct soap*>(nullptr), ctx.get()}) {
            SCOPED_TRACE(std::string(st.what) + (s ? " in context" : " on heap"));
            value v(s);
            st.make(v);
            value& m = v["added"];
            EXPECT_TRUE(v.is_struct());
            // The size is 1 for the array as well: its old element is dropped, not carried over
            // into the object.
            EXPECT_EQ(v.size(), 1);
            EXPECT_TRUE(m.is_null());
            EXPECT_EQ(static_cast<std::string>(v["added"]), "null");
            v[std::string("second")] = 2;
            // Positions count from 0 in the order of adding, so the second member is at 1.
            EXPECT_EQ(v.nth("second"), 1);
            EXPECT_EQ(&v["added"], &v[0]);  // the same member, found by name or index
        }
    }
}

TEST(ValueAccess, IndexesExtendArraysAndCountFromTheEnd) {
    value v;
    // Writing index 2 of a null value makes an array of three, with nulls at 0 and 1.
    v[2] = "c";
    ASSERT_TRUE(v.is_array());
    EXPECT_EQ(v.size(), 3);
    EXPECT_TRUE(v[0].is_null() && v[1].is_null());
    EXPECT_EQ(static_cast<std::string>(v[-1]), "c");
    // A negative index counts from the end: with three elements, -1 means 2 and -3 means 0. 3 and
    // -4 fall outside, and nth reports them as -1.
    EXPECT_EQ(v.nth(-1), 2);
    EXPECT_EQ(v.nth(3), -1);
    EXPECT_EQ(v.nth(-4), -1);
    EXPECT_TRUE(v.has(-3));
    EXPECT_FALSE(v.has(3));
    v.size(5);
    EXPECT_EQ(v.size(), 5);
    // A negative size removes that many elements from the end, so 5 becomes 1.
    v.size(-4);
    EXPECT_EQ(v.size(), 1);
    EXPECT_TRUE(v[0].is_null());
    // Size 0 empties the array but keeps its type; the value does not go back to null.
    v.size(0);
    EXPECT_TRUE(v.is_array() && v.empty());
}

TEST(ValueAccess, ObjectsByIndexAndOutOfRange) {
    value v;
    v["a"] = 1;
    v["b"] = 2;
    EXPECT_EQ(static_cast<int>(v[1]), 2);
    // Objects count from the end too: with two members, -2 is position 0, which is "a".
    EXPECT_EQ(static_cast<int>(v[-2]), 1);
    v[7] = 5;  // detached: the object is unchanged
    EXPECT_EQ(v.size(), 2);
    EXPECT_TRUE(v.is_struct());
    EXPECT_EQ(v.nth("b"), 1);
    EXPECT_EQ(v.nth("z"), -1);
    EXPECT_TRUE(v.has(1));
}

// What was written through an out-of-range index stays valid while the caller
// still refers to it, even across further such writes.
TEST(ValueAccess, ReferencesIntoTheDetachedValueStayValid) {
    value obj;
    obj["a"] = 1;
    // The object has one member, so index 5 yields a detached value. inner then refers into
    // contents that hang on that value alone, and the write through obj[6] must neither reuse nor
    // free them.
    value& outer = obj[5];
    value& inner = outer[0];  // outer becomes an array
    obj[6][0]["x"] = "y";     // another detached write, with contents of its own
    inner = "still here";
    EXPECT_EQ(static_cast<std::string>(inner), "still here");
    EXPECT_EQ(obj.size(), 1);
}

TEST(ValueAccess, CompoundCastsConvertOnlyWhenNotConst) {
    value v;
    v = 5;
    const value& cv = v;
    // The const cast cannot change the value, so it yields an empty object and v stays an integer.
    EXPECT_EQ(static_cast<const _struct&>(cv).size(), 0);
    EXPECT_TRUE(v.is_int());
    // The non-const cast converts v in place and drops the 5. s refers to v's own object, which is
    // why "x" is found through v below.
    _struct& s = v;
    EXPECT_TRUE(v.is_struct());
    s["x"] = 1;
    EXPECT_EQ(static_cast<int>(v["x"]), 1);
    // Converting again discards the object with its member, so the array starts empty. s is not
    // used after this point.
    _array& a = v;
    EXPECT_TRUE(v.is_array() && a.empty());
    v = "abc";
    _base64& b = v;
    EXPECT_TRUE(v.is_base64());
    // The string's bytes are taken as they are, not decoded as base64 text. The length comes from
    // size(), so no terminator is needed.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.ptr()), b.size()), "abc");
}

// ---------------------------------------------------------------- iteration

TEST(ValueIteration, StructAndArrayIterators) {
    value v;
    v["one"] = 1;
    v["two"] = 2;
    v["three"] = 3;
    std::vector<std::string> names;
    std::vector<int> values, indexes;
    _struct& rec = v;
    for (_struct::iterator i = rec.begin(); i != rec.end(); ++i) {
        names.push_back(i.name());
        // The number is read before the loop body multiplies the member by ten, so values holds 1,
        // 2, 3 while the object ends with 10, 20, 30.
        values.push_back(*i);
        indexes.push_back(i.index());
        *i = static_cast<int>(*i) * 10;
    }
    EXPECT_EQ(names, (std::vector<std::string>{"one", "two", "three"}));
    EXPECT_EQ(values, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(indexes, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(static_cast<int>(v["three"]), 30);

    const _struct& crec = v;
    int sum = 0;
    for (_struct::const_iterator i = crec.begin(); i != crec.end(); ++i)
        sum += static_cast<int>(*i);
    EXPECT_EQ(sum, 60);

    value a;
    // std::copy only assigns to elements that exist, so the array needs its three slots first.
    a.size(3);
    int ints[] = {4, 5, 6};
    std::copy(ints, ints + 3, a.begin());
    _array& vec = a;
    std::vector<int> got;
    for (_array::iterator i = vec.begin(); i != vec.end(); ++i) {
        EXPECT_EQ(i.index(), static_cast<int>(got.size()));
        got.push_back(*i);
    }
    EXPECT_EQ(got, (std::vector<int>{4, 5, 6}));
}

TEST(ValueIteration, ValueIteratorsNameStructMembersOnly) {
    value obj;
    obj["k"] = "v";
    value::iterator i = obj.begin();
    ASSERT_TRUE(i != obj.end());
    EXPECT_STREQ(i.name(), "k");
    EXPECT_EQ(static_cast<std::string>(*i), "v");
    EXPECT_TRUE(++i == obj.end());

    value arr;
    arr[0] = 1;
    arr[1] = 2;
    const value& carr = arr;
    int n = 0;
    for (value::const_iterator j = carr.begin(); j != carr.end(); ++j, ++n) {
        // Array elements have the empty string as their name, not a null pointer, so a caller may
        // print it without a check.
        EXPECT_STREQ(j.name(), "");
        EXPECT_EQ(j.index(), n);
    }
    EXPECT_EQ(n, 2);

    value scalar(nullptr, 5);
    // A scalar is an empty range, so a loop over it runs zero times.
    EXPECT_TRUE(scalar.begin() == scalar.end());
}

TEST(ValueIteration, StandaloneStructAndArray) {
    Ctx ctx;
    for (struct soap* s : {static_cast<struct soap*>(nullptr), ctx.get()}) {
        _struct rec(s);
        rec["a"] = 1;
        rec["b"] = "two";
        _array vec(s, 2);
        vec[1] = 3.5;
        value v(s);
        v = rec;
        EXPECT_EQ(v.size(), 2);
        EXPECT_EQ(static_cast<std::string>(v["b"]), "two");
        v["c"] = vec;
        EXPECT_EQ(static_cast<double>(v["c"][1]), 3.5);
        // Copying a _struct gives a member list of its own, unlike copying a value, which shares
        // it. Adding "z" therefore leaves rec at two members.
        _struct copy = rec;
        copy["z"] = 0;
        EXPECT_EQ(rec.size(), 2);
        EXPECT_EQ(copy.size(), 3);
    }
}

// ---------------------------------------------------------------- memory

size_t heap_in_use() {
    // This counts the bytes malloc has handed out and not got back, for the whole process. Freed
    // blocks drop out even if the allocator keeps the memory.
    return mallinfo2().uordblks;
}

// A result as a plug-in builds it, copied around and dropped.
void build_and_drop_result(const value& request) {
    value result;
    result["funcname"] = request["funcname"];
    result["data"]["host"] = std::string(40, 'h');
    for (int i = 0; i < 8; ++i)
        result["data"]["list"][i] = "item";
    // copy shares result's object, and the next line makes "data" reachable through two members of
    // it. Everything must still be freed exactly once when the three locals go.
    value copy = result;
    copy["extra"] = copy["data"];
    value other;
    other = copy;
}

TEST(ValueMemory, ContextlessValuesAreFreedWhenTheLastCopyGoes) {
    Ctx ctx;
    value request(ctx);
    request["funcname"] = "echo";
    for (int i = 0; i < 1000; ++i)
        build_and_drop_result(request);  // warm up the allocator
    size_t before = heap_in_use();
    for (int i = 0; i < 200000; ++i)
        build_and_drop_result(request);
    size_t after = heap_in_use();
    // The limit allows for allocator noise but not for a leak: a single byte lost per round would
    // already add 200000 bytes, against 65536 allowed.
    EXPECT_LT(after, before + 64 * 1024) << "heap grew from " << before << " to " << after;
}

TEST(ValueMemory, DeepHeapTreesAreFreedWithoutRecursion) {
    value root;
    // cur moves down one level per step, and each [0] turns the null it meets into an array of
    // one. Freeing 300000 nested arrays by recursion would take a stack frame or more per level.
    value* cur = &root;
    for (int i = 0; i < 300000; ++i)
        cur = &(*cur)[0];
    *cur = "leaf";
    // The copy holds the tree as well, so assigning 1 to root releases nothing yet. The whole
    // depth is freed when copy is destroyed at the end of the test.
    value copy = root;
    root = 1;
    EXPECT_TRUE(copy.is_array());
}

TEST(ValueMemory, SharedHeapValueCopiedFromManyThreads) {
    value shared;
    shared["name"] = "shared";
    shared["list"][3] = 1;
    size_t before = heap_in_use();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // The threads only copy shared and never write to it, so what they contend for is the
        // bookkeeping of its holders. Each result and again is local to its thread.
        threads.emplace_back([&shared] {
            for (int i = 0; i < 50000; ++i) {
                value result;
                result["info"] = shared;
                value again = result["info"];
            }
        });
    }
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(static_cast<std::string>(shared["name"]), "shared");
    // There are 200000 rounds in all, so even two bytes left behind by each would exceed the 256
    // KiB allowed.
    EXPECT_LT(heap_in_use(), before + 256 * 1024);
}

TEST(ValueMemory, NewValueLivesInTheContext) {
    Ctx ctx;
    value* v = new_value(ctx);
    (*v)["a"]["b"] = "c";
    value heap;
    heap["x"] = "y";
    *v = heap;  // copied into the context: v's storage never runs a destructor
    EXPECT_EQ(static_cast<std::string>((*v)["x"]), "y");
    // Without a context the value is on the heap and belongs to the caller, so a unique_ptr
    // deletes it. The value in the context above must not be deleted.
    std::unique_ptr<value> owned(new_value(nullptr));
    *owned = heap;
    EXPECT_EQ(static_cast<std::string>((*owned)["x"]), "y");
}

}  // namespace
