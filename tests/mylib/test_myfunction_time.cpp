// Date and time texts, deadlines and random identifiers.
#include "mylib/myfunction.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using std::string;

// Sets the process's time zone for the lifetime of the object.
class TimeZone {
public:
    // Changes the environment of the whole process, so no other thread may read it meanwhile, and
    // nested objects must end in reverse order for the first zone to come back.
    explicit TimeZone(const string& tz) {
        const char* saved = std::getenv("TZ");
        m_had = saved != nullptr;
        if (m_had) {
            // Copied before setenv runs, because the pointer from getenv may no longer be valid
            // once the variable changes.
            m_saved = saved;
        }
        setenv("TZ", tz.c_str(), 1);
        // Makes the C library read TZ again; localtime_r, for one, is not required to do so by
        // itself.
        tzset();
    }
    ~TimeZone() {
        if (m_had) {
            setenv("TZ", m_saved.c_str(), 1);
        } else {
            // A variable that was not set has to be removed again, since an empty TZ is not the
            // same as a missing one.
            unsetenv("TZ");
        }
        tzset();
    }

private:
    // Tells "TZ was unset" from "TZ was set to an empty text", which m_saved alone cannot.
    bool m_had = false;
    string m_saved;
};

// Pairs of (actual, expected) texts.
using Checks = std::vector<std::pair<string, string>>;

// In a zone in which the local hour is `hour` now (local time = UTC - offset
// hours), compares what make(local) returns, local being the expected local time.
// Retries when the clock ticked meanwhile, so the expectation is exact.
void atLocalHour(int hour, const std::function<Checks(const struct tm& local)>& make) {
    for (int attempt = 0; attempt < 20; ++attempt) {
        const time_t t0 = time(nullptr);
        struct tm utc;
        gmtime_r(&t0, &utc);
        // POSIX zone offsets count westwards. At 14 h UTC with hour 9 the offset is 5 and the zone
        // "QQQ+5"; at 3 h UTC with hour 13 it is -10 and the zone "QQQ-10". The local date stays
        // the UTC date, because the result is an hour of that same day.
        const int offset = utc.tm_hour - hour;  // -23 .. 23
        char tz[32];
        std::snprintf(tz, sizeof(tz), "QQQ%c%d", offset < 0 ? '-' : '+',
                      offset < 0 ? -offset : offset);
        // Must exist before make() runs, and ends with each attempt, so a retry starts from the
        // original zone.
        TimeZone zone(tz);
        const time_t shifted = t0 - static_cast<time_t>(offset) * 3600;
        struct tm local;
        // gmtime_r on the shifted time yields the local fields without consulting TZ, so the
        // expectation does not depend on the zone handling being tested.
        gmtime_r(&shifted, &local);
        ASSERT_EQ(local.tm_hour, hour);
        const Checks checks = make(local);
        // The checks are compared only once the second is known not to have changed. That is why
        // make returns pairs instead of asserting by itself: a result from a discarded attempt
        // must not count as a failure.
        if (time(nullptr) != t0) {
            continue;
        }
        for (const auto& check : checks) {
            EXPECT_EQ(check.first, check.second) << "in zone " << tz;
        }
        return;
    }
    FAIL() << "the clock kept ticking during every attempt";
}

// fmt receives six numbers and, if given, the extension, in that order. A format may use fewer, as
// "%d-%02d-%02d" does, since printf ignores surplus arguments; a format ending in %s needs an
// extension.
string layout(const char* fmt, const struct tm& tm, const char* extension = nullptr) {
    char buffer[512];
    if (extension != nullptr) {
        // tm_year counts from 1900 and tm_mon from 0, hence the two corrections.
        std::snprintf(buffer, sizeof(buffer), fmt, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                      tm.tm_hour, tm.tm_min, tm.tm_sec, extension);
    } else {
        std::snprintf(buffer, sizeof(buffer), fmt, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                      tm.tm_hour, tm.tm_min, tm.tm_sec);
    }
    return buffer;
}

// Runs f and returns its text together with the second it ran in.
std::pair<time_t, string> inOneSecond(const std::function<string()>& f) {
    // There is no limit on attempts, so f must be quick: one that takes over a second would keep
    // this looping. f may run more than once, and the text of a run that crossed a tick is
    // dropped.
    for (;;) {
        const time_t t0 = time(nullptr);
        string text = f();
        if (time(nullptr) == t0) {
            return {t0, text};
        }
    }
}

// Whether text has the given shape: 'd' a decimal digit, 'h' a lower-case and
// 'H' an upper-case hexadecimal digit, 'v' one of 8, 9, a, b; anything else itself.
bool hasShape(const string& text, const string& shape) {
    // Equal lengths make shape[i] valid for each i below, and let no text pass on a matching
    // beginning alone.
    if (text.size() != shape.size()) {
        return false;
    }
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool digit = c >= '0' && c <= '9';
        bool ok;
        switch (shape[i]) {
            case 'd':
                ok = digit;
                break;
            case 'h':
                ok = digit || (c >= 'a' && c <= 'f');
                break;
            case 'H':
                ok = digit || (c >= 'A' && c <= 'F');
                break;
            case 'v':
                ok = c == '8' || c == '9' || c == 'a' || c == 'b';
                break;
            // Separators and fixed digits land here. The letters d, h, H and v are taken by the
            // classes above, so a shape cannot demand them literally.
            default:
                ok = c == shape[i];
        }
        if (!ok) {
            return false;
        }
    }
    return true;
}

// ---- Date and time texts --------------------------------------------------------

TEST(TimeText, Time2StringInFixedZones) {
    // "CST-8" lies 8 hours east of UTC, so time 0 reads 08:00, while "EST+5" lies 5 hours west and
    // turns 09:05 into 04:05. The row with -1 covers times before 1970.
    const struct {
        const char* tz;
        time_t t;
        const char* expected;
    } cases[] = {
        {"UTC0", 0, "1970-01-01 00:00:00"},
        {"UTC0", -1, "1969-12-31 23:59:59"},
        {"UTC0", 1714554300, "2024-05-01 09:05:00"},
        {"UTC0", 253402300799LL, "9999-12-31 23:59:59"},
        {"CST-8", 0, "1970-01-01 08:00:00"},
        {"EST+5", 1714554300, "2024-05-01 04:05:00"},
    };
    for (const auto& c : cases) {
        TimeZone zone(c.tz);
        EXPECT_EQ(mylib::time2string(c.t), c.expected) << c.tz << " " << c.t;
    }
}

TEST(TimeText, NowTextsShowTheCurrentLocalTime) {
    TimeZone zone("CST-8");
    // Each row pairs a function that reads the clock with a rebuild of its text from time2string
    // for the same second, so only the layout and the shift are compared.
    const struct {
        const char* what;
        std::function<string()> f;
        std::function<string(time_t)> expected;
    } cases[] = {
        {"now_long_string", [] { return mylib::now_long_string(); },
         [](time_t t) { return mylib::time2string(t); }},
        {"now_seconds_string(+90)", [] { return mylib::now_seconds_string(90); },
         [](time_t t) { return mylib::time2string(t + 90); }},
        {"now_seconds_string(-3600)", [] { return mylib::now_seconds_string(-3600); },
         [](time_t t) { return mylib::time2string(t - 3600); }},
        {"now_short_string(-86400)", [] { return mylib::now_short_string(-86400); },
         [](time_t t) { return mylib::time2string(t - 86400).substr(0, 10); }},
        {"now_short_string(0)", [] { return mylib::now_short_string(0); },
         [](time_t t) { return mylib::time2string(t).substr(0, 10); }},
        {"now_hour_string", [] { return mylib::now_hour_string(); },
         [](time_t t) {
             // The first 13 characters are the date and hour, as in "2024-05-01 09"; index 10 is
             // the blank between them.
             string s = mylib::time2string(t).substr(0, 13);
             s[10] = '-';
             return s;
         }},
        {"now_long_string2", [] { return mylib::now_long_string2(); },
         [](time_t t) {
             string s = mylib::time2string(t);
             // Index 10 is the blank and 13 and 16 are the colons, giving a text like
             // "2024-05-01-09-05-00".
             s[10] = s[13] = s[16] = '-';
             return s;
         }},
        {"CurrentDateTimeString", [] { return mylib::CurrentDateTimeString(); },
         [](time_t t) {
             const string s = mylib::time2string(t);
             return s.substr(0, 10) + ", " + s.substr(11);
         }},
        {"GenerateTimeDateDirname", [] { return mylib::GenerateTimeDateDirname(); },
         [](time_t t) { return mylib::time2string(t).substr(0, 10); }},
    };
    for (const auto& c : cases) {
        // result.first is the second f ran in; taking the time again for the expectation could
        // land in the next one.
        const auto result = inOneSecond(c.f);
        EXPECT_EQ(result.second, c.expected(result.first)) << c.what;
    }
}

TEST(TimeText, Time2StringMatchesAnIndependentConversion) {
    TimeZone zone("QQQ-5:30");
    // 951782400 is midnight UTC on 29 February 2000, a leap day, and 86399 is moved into the next
    // day by the offset. The half hour in the zone would expose code that handles whole hours
    // only.
    for (time_t t : {time_t(0), time_t(86399), time_t(951782400), time_t(1700000000)}) {
        const time_t shifted = t + 5 * 3600 + 30 * 60;
        struct tm local;
        gmtime_r(&shifted, &local);
        EXPECT_EQ(mylib::time2string(t), layout("%04d-%02d-%02d %02d:%02d:%02d", local)) << t;
    }
}

TEST(TimeText, CurrentTimeStringAlwaysHasThreeMillisecondDigits) {
    std::set<string> millis;
    for (int i = 0; i < 300; ++i) {
        // time() may lag the precise wall clock by a tick, so compare with the latter.
        const time_t t0 = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
        const string text = mylib::CurrentTimeString();
        const time_t t1 = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
        ASSERT_TRUE(hasShape(text, "dd:dd:dd.ddd")) << text;
        // If the second changed around the call, either one could be in the text, so only the
        // shape is checked in that round.
        if (t0 == t1) {
            EXPECT_EQ(text.substr(0, 8), mylib::time2string(t0).substr(11));
        }
        millis.insert(text.substr(9));
        // 300 rounds of at least 0.7 ms span 210 ms or more, enough for the milliseconds to take
        // different values.
        std::this_thread::sleep_for(std::chrono::microseconds(700));
    }
    EXPECT_GT(millis.size(), 1u);  // the fraction moves
}

// The two kinds of name write the hour differently: the log name without padding ("_0.log",
// "_9.log"), the full time name with two digits ("_09-"). Hours 0, 9 and 13 show both forms. The
// flag chooses "_" or a blank after the date.
TEST(TimeText, GeneratedNamesAtMidnightMorningAndAfternoon) {
    atLocalHour(0, [](const struct tm& local) {
        const string name = mylib::GenerateLogFilename("log", true);
        return Checks{
            {name, layout("%d-%02d-%02d_%d.log", local)},
            {name.substr(name.size() - 6), "_0.log"},
            {mylib::GenerateLogFilename("log", false), layout("%d-%02d-%02d %d.log", local)},
        };
    });
    atLocalHour(9, [](const struct tm& local) {
        const string name = mylib::GenerateLogFilename("log", true);
        const string full = mylib::GenerateTimeDateFilename("log", true);
        // The last six characters are "_9.log"; a padded hour would make them "09.log" and fail.
        return Checks{
            {name.substr(name.size() - 6), "_9.log"},
            {full, layout("%d-%02d-%02d_%02d-%02d-%02d.%s", local, "log")},
            {full.substr(10, 4), "_09-"},
        };
    });
    atLocalHour(13, [](const struct tm& local) {
        return Checks{
            {mylib::GenerateLogFilename("log", true), layout("%d-%02d-%02d_%d.log", local)},
            {mylib::GenerateTimeDateFilename("txt", false),
             layout("%d-%02d-%02d %02d-%02d-%02d.%s", local, "txt")},
            {mylib::GenerateTimeDateDirname(), layout("%d-%02d-%02d", local)},
        };
    });
}

TEST(TimeText, GeneratedNamesAreCutTo255Characters) {
    // Longer than the whole limit by itself, so the cut must fall inside the extension.
    const string longExtension(400, 'e');
    EXPECT_EQ(mylib::GenerateLogFilename(longExtension.c_str(), true).size(), 255u);
    EXPECT_EQ(mylib::GenerateTimeDateFilename(longExtension.c_str(), false).size(), 255u);
    // An empty extension still leaves the dot at the end of the name.
    const string name = mylib::GenerateLogFilename("", true);
    EXPECT_EQ(name.back(), '.');
}

TEST(TimeText, Second2String) {
    const struct {
        int seconds;
        const char* expected;
    } cases[] = {
        {0, "0天00时00分00秒"},     {59, "0天00时00分59秒"},    {3600, "0天01时00分00秒"},
        {86399, "0天23时59分59秒"}, {90061, "1天01时01分01秒"}, {864000, "10天00时00分00秒"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(mylib::second2string(c.seconds), c.expected) << c.seconds;
    }
}

TEST(SteadyClock, NeverGoesBack) {
    const auto a = mylib::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const auto b = mylib::now();
    EXPECT_GE(b - a, boost::chrono::milliseconds(2));
}

// ---- Deadlines ------------------------------------------------------------------------

TEST(Deadline, SecondsLeft) {
    const time_t t0 = time(nullptr);
    const int32_t left = mylib::get_seconds(t0 + 10);
    const time_t t1 = time(nullptr);
    EXPECT_LE(left, 10);
    // The clock may tick between t0 and the call, so the result may be lower by at most the
    // seconds that passed up to t1.
    EXPECT_GE(left, 10 - static_cast<int32_t>(t1 - t0));
    // A deadline that has passed or is just being reached gives 0, not a negative number.
    EXPECT_EQ(mylib::get_seconds(t0 - 5), 0);
    EXPECT_EQ(mylib::get_seconds(t0), 0);
    EXPECT_EQ(mylib::get_seconds(0), 0);
}

TEST(Deadline, AddTime) {
    // A zero in either argument gives 0 instead of a sum; a negative span is simply added.
    EXPECT_EQ(mylib::add_time(0, 5), 0);
    EXPECT_EQ(mylib::add_time(1000, 0), 0);
    EXPECT_EQ(mylib::add_time(1000, 5), 1005);
    EXPECT_EQ(mylib::add_time(1000, -5), 995);
}

TEST(Deadline, GetTimeout) {
    const time_t t0 = time(nullptr);
    // The deadline is 100 seconds ahead, so a tick during the call cannot change which case
    // applies and the result can be compared exactly.
    EXPECT_EQ(mylib::get_timeout(t0 + 100, 30),
              t0 + 130);  // running: extended from where it stands
    const time_t fromPast = mylib::get_timeout(t0 - 100, 30);
    const time_t t1 = time(nullptr);
    EXPECT_GE(fromPast, t0 + 30);  // expired: extended from now
    EXPECT_LE(fromPast, t1 + 30);
    // Zero is not treated as a time long past, which would give now + 30: a zero deadline or a
    // zero span gives 0.
    EXPECT_EQ(mylib::get_timeout(time_t(0), 30), 0);
    EXPECT_EQ(mylib::get_timeout(t0 + 100, 0), 0);

    const time_t t2 = time(nullptr);
    // With one argument the span counts from now, so the result is bounded by the clock read
    // before and after.
    const time_t single = mylib::get_timeout(45);
    const time_t t3 = time(nullptr);
    EXPECT_GE(single, t2 + 45);
    EXPECT_LE(single, t3 + 45);
    EXPECT_EQ(mylib::get_timeout(0), 0);
}

TEST(Deadline, IsTimeout) {
    EXPECT_TRUE(mylib::is_timeout(0));
    EXPECT_TRUE(mylib::is_timeout(time(nullptr) - 1));
    EXPECT_FALSE(mylib::is_timeout(time(nullptr) + 60));
    // Repeats until the call and both clock readings share one second; after a tick t0 really
    // would be in the past and true the right answer.
    for (;;) {
        const time_t t0 = time(nullptr);
        const bool expired = mylib::is_timeout(t0);
        if (time(nullptr) == t0) {
            EXPECT_FALSE(expired);  // not strictly later within the same second
            break;
        }
    }
}

// ---- Identifiers ------------------------------------------------------------------------

TEST(Identifier, GenIdIsSixteenHexCharactersPaddedWithBlanks) {
    std::set<string> seen;
    for (int i = 0; i < 200; ++i) {
        const string id = mylib::GenId();
        ASSERT_EQ(id.size(), 16u) << '"' << id << '"';
        // The index of the first character that is not a blank equals the number of padding
        // blanks, so the rest are digits. With 15 digits the expected shape is one blank and 15
        // times 'H'.
        const size_t digits = id.size() - id.find_first_not_of(' ');
        ASSERT_TRUE(hasShape(id, string(16 - digits, ' ') + string(digits, 'H')))
            << '"' << id << '"';
        // stoull skips the leading blanks, so the padded text can be parsed as it is.
        const unsigned long long value = std::stoull(id, nullptr, 16);
        // A value below 2^60 has fewer than 16 digits and so starts with a blank.
        EXPECT_EQ(id[0] == ' ', value < (1ULL << 60)) << '"' << id << '"';
        seen.insert(id);
    }
    // Leaves room for a few repeats: at least 196 of the 200 values must differ.
    EXPECT_GT(seen.size(), 195u);
}

TEST(Identifier, GenerateGuidIsVersion4) {
    std::set<string> seen;
    for (int i = 0; i < 200; ++i) {
        const string guid = mylib::generateGUID();
        // Stops the test before the indexing below could reach past the end of a shorter text.
        ASSERT_EQ(guid.size(), 36u);
        EXPECT_EQ(guid[8], '-');
        EXPECT_EQ(guid[13], '-');
        EXPECT_EQ(guid[18], '-');
        EXPECT_EQ(guid[23], '-');
        EXPECT_EQ(guid[14], '4');
        // Index 19, the 'v', holds the variant: its top two bits are 1 and 0, which leaves 8, 9, a
        // or b.
        ASSERT_TRUE(hasShape(guid, "hhhhhhhh-hhhh-4hhh-vhhh-hhhhhhhhhhhh")) << guid;
        seen.insert(guid);
    }
    // No repeats are tolerated here, unlike for GenId: a version 4 identifier has 122 random bits,
    // so a repeat among 200 points to a poor random source.
    EXPECT_EQ(seen.size(), 200u);
}

}  // namespace
