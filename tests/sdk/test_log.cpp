// qir_log: levels clamped, one line per call, the host's sink replaceable and
// called safely from many threads at once.
#include <qir/plugin.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

std::mutex g_mu;
std::vector<std::pair<int, std::string>> g_lines;
std::atomic<int> g_count{0};

void capture(int level, const char* text) {
    std::lock_guard<std::mutex> lock(g_mu);
    g_lines.emplace_back(level, text);
}

void count(int, const char*) {
    ++g_count;
}

// Installs a sink for one test and puts the one before back afterwards.
class LogSink : public ::testing::Test {
protected:
    void SetUp() override {
        g_lines.clear();
        previous_ = qir_set_log_sink(capture);
    }
    void TearDown() override { qir_set_log_sink(previous_); }

private:
    QIRLogSink previous_ = nullptr;
};

}  // namespace

TEST_F(LogSink, LevelsAreClampedAndTextsBecomeOneLine) {
    const struct {
        int level;
        const char* text;
        int wantLevel;
        std::string wantText;
    } cases[] = {
        {QIR_LOG_DEBUG, "d", QIR_LOG_DEBUG, "d"},
        {QIR_LOG_INFO, "i", QIR_LOG_INFO, "i"},
        {QIR_LOG_WARNING, "w", QIR_LOG_WARNING, "w"},
        {QIR_LOG_ERROR, "e", QIR_LOG_ERROR, "e"},
        {QIR_LOG_CRITICAL, "c", QIR_LOG_CRITICAL, "c"},
        {-1, "below", QIR_LOG_DEBUG, "below"},
        {1000, "above", QIR_LOG_CRITICAL, "above"},
        {QIR_LOG_INFO, "two\nlines\r\nhere", QIR_LOG_INFO, "two lines  here"},
        {QIR_LOG_INFO, "", QIR_LOG_INFO, ""},
    };
    for (const auto& c : cases)
        qir_log(c.level, c.text);
    qir_log(QIR_LOG_ERROR, nullptr);  // ignored
    ASSERT_EQ(g_lines.size(), sizeof cases / sizeof cases[0]);
    for (size_t i = 0; i < g_lines.size(); ++i) {
        EXPECT_EQ(g_lines[i].first, cases[i].wantLevel) << i;
        EXPECT_EQ(g_lines[i].second, cases[i].wantText) << i;
    }
}

TEST_F(LogSink, SetReturnsTheSinkBefore) {
    EXPECT_EQ(qir_set_log_sink(count), &capture);
    EXPECT_EQ(qir_set_log_sink(capture), &count);
}

// Threads log while another one switches the sink back and forth: every line
// reaches one of the two sinks.
TEST_F(LogSink, ManyThreadsLogWhileTheSinkChanges) {
    g_count = 0;
    const int kThreads = 8;
    const int kLines = 2000;
    std::atomic<bool> done{false};
    std::thread switcher([&] {
        while (!done) {
            qir_set_log_sink(count);
            qir_set_log_sink(capture);
            std::this_thread::yield();
        }
    });
    std::vector<std::thread> loggers;
    for (int t = 0; t < kThreads; ++t)
        loggers.emplace_back([] {
            for (int i = 0; i < kLines; ++i)
                qir_log(QIR_LOG_INFO, "line");
        });
    for (auto& t : loggers)
        t.join();
    done = true;
    switcher.join();
    EXPECT_EQ(g_count.load() + static_cast<int>(g_lines.size()), kThreads * kLines);
}
