// The [Base] settings: defaults, checks and the messages for values that
// cannot work, read from real INI files.
#include "service/engine/ServiceOptions.h"

#include "tests/support/TestFiles.h"

#include <gtest/gtest.h>

#include <qir/plugin.h>

#include <string>
#include <vector>

namespace {

// Writes base under a [Base] header to a QIRConfig.ini in a temporary directory, then loads it
// through Config as the tests' only way to the options. The caller brings the line ends: each key
// line in base has to close with its own newline, or two keys run into one.
ServiceOptions optionsOf(const std::string& base) {
    qir_test::TempDir dir;
    qir_test::writeFile(dir.file("QIRConfig.ini"), "[Base]\n" + base);
    mylib::Config config;
    config.SetSource(dir.file("QIRConfig.ini"));
    return readServiceOptions(config);
}

TEST(ServiceOptions, DefaultsWhenKeysAreMissing) {
    // An empty base still leaves the section header in the file, so this covers missing keys, not
    // a missing file or section.
    const ServiceOptions o = optionsOf("");
    EXPECT_EQ(o.port, 19999);
    EXPECT_TRUE(o.portError.empty());
    EXPECT_FALSE(o.remoteStop);
    EXPECT_EQ(o.maxBodyBytes, QIR_JSON_DEFAULT_MAX_BYTES);
    EXPECT_EQ(o.maxJsonDepth, QIR_JSON_DEFAULT_MAX_DEPTH);
    EXPECT_EQ(o.maxRequestMemory, static_cast<size_t>(QIR_JSON_DEFAULT_MAX_MEMORY));
    // The connection and thread defaults are held only to a lower bound, so the test doesn't
    // depend on their exact figures.
    EXPECT_GT(o.maxConnections, 0u);
    EXPECT_GE(o.rwThreadCount, 1);
    EXPECT_TRUE(o.rwThreadCountErrors.empty());
}

TEST(ServiceOptions, PortMustBeANumberFrom1To65535) {
    // An empty value counts as a missing key: port= gives 19999 and no error. Text after the
    // digits refuses the whole value, so 19999x doesn't pass as 19999, and 70000 is refused rather
    // than capped or wrapped to 16 bits.
    const struct {
        const char* text;
        int port;  // 0: refused
    } cases[] = {{"4464", 4464}, {"1", 1},  {"65535", 65535}, {"", 19999},   {"abc", 0},
                 {"0", 0},       {"-1", 0}, {"70000", 0},     {"19999x", 0}, {"123456", 0}};
    for (const auto& c : cases) {
        const ServiceOptions o = optionsOf(std::string("port=") + c.text + "\n");
        // For a refused value only the message is checked, not what o.port holds then. It quotes
        // the text as written, so 19999x has to appear with its x.
        if (c.port != 0) {
            EXPECT_EQ(o.port, c.port) << c.text;
            EXPECT_TRUE(o.portError.empty()) << c.text;
        } else {
            EXPECT_EQ(o.portError, std::string("Invalid configuration: [Base] port = ") + c.text +
                                       " is no port number (1-65535)");
        }
    }
}

TEST(ServiceOptions, PluginHostIsInlineOrProcess) {
    // The value must match in full and in case: Process and processes are both refused, and a
    // refused value leaves the process flag false. A negative call timeout is no error, it becomes
    // 0.
    const struct {
        const char* lines;
        bool process;
        bool refused;
        int callTimeout;
        unsigned long maxMb;
    } cases[] = {
        {"", false, false, 0, 0},
        {"plugin_host=inline\n", false, false, 0, 0},
        {"plugin_host=process\nplugin_call_timeout_seconds=30\nplugin_host_max_mb=512\n", true,
         false, 30, 512},
        {"plugin_host=process\nplugin_call_timeout_seconds=-5\n", true, false, 0, 0},
        {"plugin_host=Process\n", false, true, 0, 0},
        {"plugin_host=processes\n", false, true, 0, 0},
        {"plugin_host=0\n", false, true, 0, 0},
    };
    for (const auto& c : cases) {
        const ServiceOptions o = optionsOf(c.lines);
        EXPECT_EQ(o.pluginHostProcess, c.process) << c.lines;
        // Compares both ways: a refused value must have an error text, and an accepted one must
        // have none.
        EXPECT_EQ(o.pluginHostError.empty(), !c.refused) << c.lines;
        EXPECT_EQ(o.pluginCallTimeoutSeconds, c.callTimeout) << c.lines;
        EXPECT_EQ(o.pluginHostMaxMb, c.maxMb) << c.lines;
    }
    EXPECT_EQ(optionsOf("plugin_host=thread\n").pluginHostError,
              "Invalid configuration: [Base] plugin_host = thread is neither inline nor process");
}

TEST(ServiceOptions, OutOfRangeValuesFallBackOrAreCapped) {
    const ServiceOptions o = optionsOf(
        "max_body_bytes=0\nmax_json_depth=-3\nmax_connections=0\nrw_thread_count=5000\n"
        "remote_stop=true\nmax_request_memory=4096\n");
    // Zero and negative limits are replaced by the defaults; taken literally, a limit of 0 would
    // leave no room for any body.
    EXPECT_EQ(o.maxBodyBytes, QIR_JSON_DEFAULT_MAX_BYTES);
    EXPECT_EQ(o.maxJsonDepth, QIR_JSON_DEFAULT_MAX_DEPTH);
    EXPECT_GT(o.maxConnections, 0u);
    // The thread count is capped at the nearest usable value instead of falling back, and the
    // change is reported: 5000 becomes 1024 with one line.
    EXPECT_EQ(o.rwThreadCount, 1024);
    // An assertion that ends the test, because the next check reads element 0 and an empty vector
    // has none.
    ASSERT_EQ(o.rwThreadCountErrors.size(), 1u);
    EXPECT_EQ(o.rwThreadCountErrors[0],
              "rw_thread_count = 5000 is above 1024, using 1024 worker threads");
    EXPECT_TRUE(o.remoteStop);
    EXPECT_EQ(o.maxRequestMemory, 4096u);

    const ServiceOptions low = optionsOf("rw_thread_count=0\n");
    EXPECT_GE(low.rwThreadCount, 1);
    ASSERT_EQ(low.rwThreadCountErrors.size(), 1u);
    // Matches only the start of the message, as the thread count used instead isn't fixed here
    // beyond being at least 1.
    EXPECT_NE(low.rwThreadCountErrors[0].find("rw_thread_count = 0 is below 1"), std::string::npos);
}

TEST(ServiceOptions, AllowedOriginsAreNormalisedAndBadEntriesFailTheStart) {
    const ServiceOptions none = optionsOf("");
    EXPECT_TRUE(none.allowedOrigins.empty());
    EXPECT_TRUE(none.accessToken.empty());
    EXPECT_FALSE(none.allowCredentials);
    EXPECT_TRUE(none.listenAddress.empty());

    const ServiceOptions o = optionsOf(
        "allowed_origins=\"HTTP://LocalHost:8080/, https://app.example:443,, ftp://x, null\"\n"
        "access_token=abc\nallow_credentials=true\n");
    EXPECT_EQ(o.allowedOrigins,
              (std::vector<std::string>{"http://localhost:8080", "https://app.example"}));
    ASSERT_EQ(o.originErrors.size(), 2u);
    EXPECT_EQ(o.originErrors[0],
              "Invalid configuration: [Base] allowed_origins entry ftp://x is no origin "
              "(scheme://host[:port]); write the list in double quotes, as in "
              "allowed_origins=\"http://localhost:8080\"");
    // The other keys here are valid, so the start errors are exactly the origin errors, in the
    // same order.
    EXPECT_EQ(o.startErrors(), o.originErrors);
    EXPECT_TRUE(o.originWarnings.empty());
    EXPECT_EQ(o.accessToken, "abc");
    EXPECT_TRUE(o.allowCredentials);

    const ServiceOptions star = optionsOf("allowed_origins=*\n");
    EXPECT_EQ(star.allowedOrigins, std::vector<std::string>{"*"});
    // The star is accepted as an entry of its own, but it has to leave a warning.
    EXPECT_EQ(star.originWarnings.size(), 1u);
}

TEST(ServiceOptions, ListenAddressMustBeAnIPv4Address) {
    EXPECT_EQ(optionsOf("listen_address=127.0.0.1\n").listenAddress, "127.0.0.1");
    EXPECT_TRUE(optionsOf("listen_address=0.0.0.0\n").listenAddressError.empty());
    // A host name, an IPv6 address, a short form and a network prefix: only four dotted numbers
    // will do. 1.2.3 matters because looser parsers such as inet_aton accept it.
    for (const char* bad : {"localhost", "::1", "1.2.3", "10.0.0.1/8"}) {
        // Quoted: "::" would start a comment.
        const ServiceOptions o = optionsOf(std::string("listen_address=\"") + bad + "\"\n");
        EXPECT_EQ(o.listenAddressError,
                  std::string("Invalid configuration: [Base] listen_address = ") + bad +
                      " is no IPv4 address");
    }
}

// Written without quotes, the list ends before its last "//": what is left
// of the cut entry is no origin, and the line says to quote the list.
TEST(ServiceOptions, AnUnquotedOriginListFailsTheStart) {
    // In the second case the first origin survives the cut whole and only https: is left of the
    // next one, so both cases give a single error.
    const struct {
        const char* line;
        const char* left;  // what the cut leaves of the last entry
    } cases[] = {{"allowed_origins=http://localhost:8080\n", "http:"},
                 {"allowed_origins=http://localhost:8080, https://app.example\n", "https:"}};
    for (const auto& c : cases) {
        const ServiceOptions o = optionsOf(c.line);
        ASSERT_EQ(o.startErrors().size(), 1u) << c.line;
        EXPECT_EQ(o.startErrors()[0], std::string("Invalid configuration: [Base] allowed_origins "
                                                  "entry ") +
                                          c.left +
                                          " is no origin (scheme://host[:port]); write the list "
                                          "in double quotes, as in "
                                          "allowed_origins=\"http://localhost:8080\"")
            << c.line;
    }
    EXPECT_TRUE(optionsOf("allowed_origins=\"http://localhost:8080\"\n").startErrors().empty());
}

// Every line that fails the start, in the order the keys are read.
TEST(ServiceOptions, StartErrorsCollectEveryUnusableKey) {
    // Each of the five keys is unusable, so one bad key must not keep the later ones from being
    // checked and reported.
    const ServiceOptions o = optionsOf(
        "port=0\nlisten_address=x\nallowed_origins=\"ftp://a\"\nlog_keep_days=-1\n"
        "journal_level=Warning\n");
    const std::vector<std::string> errors = o.startErrors();
    ASSERT_EQ(errors.size(), 5u);
    // The blank after the value in the searched text makes sure that the value ends there, so a
    // longer one starting with 0 would not match.
    EXPECT_NE(errors[0].find("[Base] port = 0 "), std::string::npos);
    EXPECT_NE(errors[1].find("[Base] listen_address = x "), std::string::npos);
    EXPECT_NE(errors[2].find("allowed_origins entry ftp://a "), std::string::npos);
    EXPECT_EQ(errors[3],
              "Invalid configuration: [Base] log_keep_days = -1 is no number of days (0-36500)");
    EXPECT_EQ(errors[4],
              "Invalid configuration: [Base] journal_level = Warning is none of error, warning, "
              "info, debug");
    EXPECT_TRUE(optionsOf("").startErrors().empty());
}

TEST(ServiceOptions, LogKeepDaysAndJournalLevel) {
    // The priorities are syslog's: 3 error, 4 warning, 6 info, 7 debug. A refused value leaves the
    // default in its field, 0 days or priority 4, so only the start error tells
    // log_keep_days=36501 from log_keep_days=0.
    const struct {
        const char* lines;
        int keepDays;
        int journalPriority;
        bool valid;
    } cases[] = {{"", 0, 4, true},
                 {"log_keep_days=14\n", 14, 4, true},
                 {"log_keep_days=0\n", 0, 4, true},
                 {"log_keep_days=36500\n", 36500, 4, true},
                 {"log_keep_days=36501\n", 0, 4, false},
                 {"log_keep_days=14d\n", 0, 4, false},
                 {"journal_level=error\n", 0, 3, true},
                 {"journal_level=warning\n", 0, 4, true},
                 {"journal_level=info\n", 0, 6, true},
                 {"journal_level=debug\n", 0, 7, true},
                 {"journal_level=notice\n", 0, 4, false}};
    for (const auto& c : cases) {
        const ServiceOptions o = optionsOf(c.lines);
        EXPECT_EQ(o.logKeepDays, c.keepDays) << c.lines;
        EXPECT_EQ(o.journalPriority, c.journalPriority) << c.lines;
        EXPECT_EQ(o.startErrors().empty(), c.valid) << c.lines;
    }
}

// Listening beyond loopback without a token is worth one warning that names
// the address; loopback or a token is not.
TEST(ServiceOptions, ExposureWarning) {
    const struct {
        const char* lines;
        const char* warning;
    } cases[] = {
        {"port=8000\n",
         "listening on 0.0.0.0 (every interface) without [Base] access_token: every host that "
         "reaches port 8000 can call every plug-in"},
        {"port=8000\nlisten_address=0.0.0.0\n",
         "listening on 0.0.0.0 without [Base] access_token: every host that reaches port 8000 "
         "can call every plug-in"},
        {"port=8000\nlisten_address=192.168.1.5\n",
         "listening on 192.168.1.5 without [Base] access_token: every host that reaches port "
         "8000 can call every plug-in"},
        {"listen_address=127.0.0.1\n", ""},
        {"listen_address=127.3.4.5\n", ""},
        {"access_token=secret\n", ""},
        {"listen_address=10.0.0.1\naccess_token=secret\n", ""},
        {"listen_address=nonsense\n", ""},  // fails the start instead
        {"port=0\n", ""},                   // the same
    };
    for (const auto& c : cases) {
        EXPECT_EQ(optionsOf(c.lines).exposureWarning, c.warning) << c.lines;
    }
}

TEST(ServiceOptions, StopGraceIsFrom0To600Seconds) {
    // The two ends are treated differently: -1 falls back to the default, while 100000 is capped
    // at 600. 0 is a valid setting and must not be taken for a missing one.
    const struct {
        const char* line;
        int seconds;
    } cases[] = {{"", ServiceOptions::kDefaultStopGraceSeconds},
                 {"stop_grace_seconds=0\n", 0},
                 {"stop_grace_seconds=30\n", 30},
                 {"stop_grace_seconds=-1\n", ServiceOptions::kDefaultStopGraceSeconds},
                 {"stop_grace_seconds=100000\n", 600}};
    for (const auto& c : cases)
        EXPECT_EQ(optionsOf(c.line).stopGraceSeconds, c.seconds) << c.line;
}

// request_timeout_seconds is 1-3600 and slow_call_seconds at least 0; a value
// out of range keeps the default and has its error line.
TEST(ServiceOptions, TimeOutsOutOfRangeKeepTheirDefaults) {
    // Nothing is capped here, unlike the stop grace: 3601 gives 60, not 3600. One key's bad value
    // leaves the other key at its default.
    const struct {
        const char* line;
        int timeout;
        int slow;
        const char* error;
    } cases[] = {
        {"", 60, 10, ""},
        {"request_timeout_seconds=1\nslow_call_seconds=0\n", 1, 0, ""},
        {"request_timeout_seconds=3600\nslow_call_seconds=120\n", 3600, 120, ""},
        {"request_timeout_seconds=0\n", 60, 10,
         "Invalid configuration: [Base] request_timeout_seconds = 0 is not within 1-3600, using "
         "60"},
        {"request_timeout_seconds=3601\n", 60, 10,
         "Invalid configuration: [Base] request_timeout_seconds = 3601 is not within 1-3600, using "
         "60"},
        {"slow_call_seconds=-1\n", 60, 10,
         "Invalid configuration: [Base] slow_call_seconds = -1 is below 0, using 10"},
    };
    for (const auto& c : cases) {
        const ServiceOptions o = optionsOf(c.line);
        EXPECT_EQ(o.connectionTimeoutSeconds, c.timeout) << c.line;
        // The timeout must also reach the limits built from the options, not just the field
        // itself.
        EXPECT_EQ(o.connectionLimits(-1).timeoutSeconds, c.timeout) << c.line;
        EXPECT_EQ(o.slowCallSeconds, c.slow) << c.line;
        if (*c.error == '\0') {
            EXPECT_TRUE(o.timeErrors.empty()) << c.line;
        } else {
            // Ends the test on a wrong count, since element 0 is read next.
            ASSERT_EQ(o.timeErrors.size(), 1u) << c.line;
            EXPECT_EQ(o.timeErrors[0], c.error);
        }
    }
}

}  // namespace
