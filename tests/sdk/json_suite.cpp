// The JSONTestSuite parsing corpus, read at test time: every y_ file is read,
// every n_ file is refused with an error, no i_ file crashes or hangs. Each
// file goes through the plain input path and through an HTTP body with
// Content-Length.
#include "tests/sdk/sdk_test_util.h"

#include <dirent.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <vector>

using sdktest::Ctx;

#ifndef QIR_JSON_TEST_SUITE_DIR
#error "QIR_JSON_TEST_SUITE_DIR must name the JSONTestSuite test_parsing folder"
#endif

namespace {

struct Sample {
    std::string name;
    std::string text;
};

// The corpus files whose names start with prefix; false when the folder is missing.
bool load(const char* prefix, std::vector<Sample>* out) {
    DIR* dir = opendir(QIR_JSON_TEST_SUITE_DIR);
    if (!dir)
        return false;
    while (dirent* e = readdir(dir)) {
        std::string name = e->d_name;
        if (name.rfind(prefix, 0) != 0 || name.size() < 5 ||
            name.compare(name.size() - 5, 5, ".json") != 0)
            continue;
        std::ifstream f(std::string(QIR_JSON_TEST_SUITE_DIR) + "/" + name, std::ios::binary);
        out->push_back({name, std::string(std::istreambuf_iterator<char>(f), {})});
    }
    closedir(dir);
    std::sort(out->begin(), out->end(),
              [](const Sample& a, const Sample& b) { return a.name < b.name; });
    return true;
}

// Reads a sample both ways; both must agree.
int read_both_ways(const Sample& s) {
    Ctx plain;
    value v(plain);
    int a = sdktest::read_plain(plain, v, s.text);
    Ctx http;
    value h;
    int b = sdktest::receive_http(http, h, sdktest::http_post(s.text), 64);
    EXPECT_EQ(a == SOAP_OK, b == SOAP_OK) << s.name << ": plain " << a << ", HTTP " << b;
    if (a == SOAP_OK && b == SOAP_OK) {
        EXPECT_EQ(sdktest::write_json_text(v), sdktest::write_json_text(h)) << s.name;
    }
    return a;
}

#define LOAD_OR_SKIP(prefix, samples)                                                 \
    std::vector<Sample> samples;                                                      \
    if (!load(prefix, &samples))                                                      \
        GTEST_SKIP() << "JSONTestSuite corpus not found at " QIR_JSON_TEST_SUITE_DIR; \
    ASSERT_FALSE(samples.empty()) << "no " prefix " files in " QIR_JSON_TEST_SUITE_DIR

TEST(JsonTestSuite, EveryAcceptedSampleIsRead) {
    LOAD_OR_SKIP("y_", samples);
    for (const Sample& s : samples)
        EXPECT_EQ(read_both_ways(s), SOAP_OK) << s.name;
}

TEST(JsonTestSuite, EveryRejectedSampleIsRefused) {
    LOAD_OR_SKIP("n_", samples);
    for (const Sample& s : samples) {
        int err = read_both_ways(s);
        EXPECT_NE(err, SOAP_OK) << s.name;
        EXPECT_TRUE(err == SOAP_EOF || err == SOAP_SYNTAX_ERROR || err == SOAP_UTF_ERROR ||
                    err == SOAP_LEVEL)
            << s.name << " gave " << err;
    }
}

TEST(JsonTestSuite, ImplementationDefinedSamplesEndCleanly) {
    LOAD_OR_SKIP("i_", samples);
    for (const Sample& s : samples) {
        int err = read_both_ways(s);
        EXPECT_TRUE(err == SOAP_OK || err == SOAP_EOF || err == SOAP_SYNTAX_ERROR ||
                    err == SOAP_UTF_ERROR || err == SOAP_LEVEL)
            << s.name << " gave " << err;
    }
}

}  // namespace
