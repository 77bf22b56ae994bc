// Numbers as the JSON reader gives them: exact 64-bit integers, every other
// literal as the correctly rounded double (strtod of the C library is the
// reference), zero below the subnormal range, refusal beyond the double range;
// and the text the writer makes of a double reads back to the same double.
#include "sdk_test_util.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

using sdktest::Ctx;

namespace {

std::string digits(size_t n, char d) {
    return std::string(n, d);
}

// Reads "[<literal>]" and returns the element (the context keeps it alive).
int read_number(Ctx& ctx, const std::string& literal, value& out) {
    value v(ctx);
    int rc = sdktest::read_plain(ctx, v, "[" + literal + "]", 5);
    if (rc == SOAP_OK)
        out = v[0];
    return rc;
}

uint64_t bits(double d) {
    uint64_t b;
    std::memcpy(&b, &d, sizeof b);
    return b;
}

// Literals that are doubles: the value must be exactly what strtod gives.
TEST(JsonNumbers, DoublesAreCorrectlyRounded) {
    const std::vector<std::string> literals = {
        "0.0", "-0.0", "0e71", "0e50", "0e-71", "0e308", "0e400", "-0e99999999999999999999",
        "0.000e-99999", "0.1", "1e23", "8.98846567431158e307", "2.2250738585072011e-308",
        "2.2250738585072012e-308", "4.9406564584124654e-324", "5e-324",
        // halfway between 0 and the smallest subnormal, and just above it
        "2."
        "470328229206232720882843964341106861825299013071623822127928412503377536351043759326499181"
        "808179961898982823477228588654633283551779698981993873980053909390631503565951557022639229"
        "085839244910518443593180284993653615250031937045767824921936562366986365848075700158576926"
        "990370631192827955855133292783433840935197801553124659726357957462276646527282722005637400"
        "648549997709659947045402082816622623785739345073633900796776193057750674017632467360096895"
        "134053553745851666113422376667860416215968046191446729184030053005753084904876539171138659"
        "164623952491262365388187963623937328042389101867234849766823508986338858792562830275599565"
        "752445550725518931369083625477918694866799496832404970582102851318545139621383772282614543"
        "7693412532098591327667236328125e-324",
        "2.4703282292062328e-324", "2.4703282292062327e-324", "1e-400", "-1e-400",
        "1.0000000000000001e-333", "1.7976931348623157e308", "1.7976931348623158e308",
        "-1.7976931348623157e308", "9007199254740993.0", "9007199254740993e0",
        "1.00000000000000011102230246251565404236316680908203125",  // halfway, to even
        "1.00000000000000011102230246251565404236316680908203126",  // just above halfway
        "0.1" + digits(100, '1'), "1" + digits(99, '0') + ".5", "1" + digits(16, '3') + "e-5",
        "12345678901234567890123456789", "-9223372036854775809", "9223372036854775808",
        "18446744073709551615", "18446744073709551616", digits(300, '9'),
        "1" + digits(308, '0'),  // 1e308 written out
        "0." + digits(400, '0') + "1e300", "1" + digits(400, '0') + "e-300",
        "-1" + digits(189, '2') + "e-490", "1.5e-7", "1E+21", "123.456e-2"};
    for (const std::string& lit : literals) {
        SCOPED_TRACE(lit.substr(0, 80));
        Ctx ctx;
        value v;
        ASSERT_EQ(read_number(ctx, lit, v), SOAP_OK);
        ASSERT_TRUE(v.is_double());
        const double want = std::strtod(lit.c_str(), nullptr);
        EXPECT_EQ(bits(static_cast<double>(v)), bits(want));
    }
}

// Literals without fraction and exponent that fit in a signed 64-bit integer.
TEST(JsonNumbers, IntegersStayExact) {
    const std::vector<std::pair<std::string, LONG64>> cases = {
        {"0", 0},
        {"-0", 0},
        {"7", 7},
        {"-12", -12},
        {"9007199254740993", 9007199254740993LL},
        {"2147483648", 2147483648LL},
        {"-2147483649", -2147483649LL},
        {"4294967296", 4294967296LL},
        {"9223372036854775807", std::numeric_limits<LONG64>::max()},
        {"-9223372036854775808", std::numeric_limits<LONG64>::min()},
        {"-9223372036854775807", -9223372036854775807LL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        Ctx ctx;
        value v;
        ASSERT_EQ(read_number(ctx, c.first, v), SOAP_OK);
        ASSERT_TRUE(v.is_int());
        EXPECT_EQ(static_cast<LONG64>(v), c.second);
    }
}

// Magnitudes past the largest double are refused as a syntax error, and so are
// literals that break the grammar.
TEST(JsonNumbers, OutOfRangeAndMalformedAreRefused) {
    const std::vector<std::string> literals = {
        "1e309",
        "1.7976931348623159e308",
        "-1.7976931348623159e308",
        "1" + digits(309, '0'),
        "-1" + digits(189, '2') + "e153",
        "1e99999999999999999999999",
        "0.01e311",
        "01",
        "-",
        "1.",
        "1.e5",
        "1e",
        "1e+",
        ".5",
        "+1",
        "-a",
        "1.5x",
    };
    for (const std::string& lit : literals) {
        SCOPED_TRACE(lit.substr(0, 80));
        Ctx ctx;
        value v;
        EXPECT_EQ(read_number(ctx, lit, v), SOAP_SYNTAX_ERROR);
    }
    // At the very end of the input an unfinished number is input that ended early.
    for (const char* text : {"-", "1.", "1e", "1e-"}) {
        Ctx ctx;
        value v(ctx);
        EXPECT_EQ(sdktest::read_plain(ctx, v, text), SOAP_EOF) << text;
    }
}

// Long literals cost neither time nor memory beyond their bytes.
TEST(JsonNumbers, VeryLongLiterals) {
    const std::string mantissa = "3." + digits(1000000, '3') + "e-1";
    Ctx ctx;
    value v;
    ASSERT_EQ(read_number(ctx, mantissa, v), SOAP_OK);
    EXPECT_EQ(bits(static_cast<double>(v)), bits(std::strtod(mantissa.c_str(), nullptr)));
    ASSERT_EQ(read_number(ctx, "0." + digits(1000000, '0') + "5e1000000", v), SOAP_OK);
    EXPECT_EQ(static_cast<double>(v), 0.5);
}

// Every double the writer prints reads back as the same double; -0.0 is
// written "-0", which reads back as the integer 0.
TEST(JsonNumbers, WrittenDoublesReadBackUnchanged) {
    std::vector<double> samples = {0.1,
                                   1.0 / 3,
                                   5e-324,
                                   2.2250738585072009e-308,
                                   std::numeric_limits<double>::max(),
                                   -std::numeric_limits<double>::max(),
                                   1e21,
                                   123456789012345678.0,
                                   9007199254740993.0,
                                   1e-7};
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (int i = 0; i < 2000; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        double d;
        std::memcpy(&d, &x, sizeof d);
        if (std::isfinite(d))
            samples.push_back(d);
    }
    for (double d : samples) {
        value v;
        v = d;
        std::string text = sdktest::write_json_text(v);
        Ctx ctx;
        value back;
        ASSERT_EQ(read_number(ctx, text, back), SOAP_OK) << text;
        EXPECT_EQ(static_cast<double>(back), d) << text;
    }
    value negzero;
    negzero = -0.0;
    EXPECT_EQ(sdktest::write_json_text(negzero), "-0");
    Ctx ctx;
    value back;
    ASSERT_EQ(read_number(ctx, "-0", back), SOAP_OK);
    EXPECT_TRUE(back.is_int());
    EXPECT_EQ(static_cast<LONG64>(back), 0);
}

}  // namespace
