// Closed-loop HTTP load generator for the QIR service (and, for comparison,
// any server that answers the same request).
//
// Each client thread repeats: open a new TCP connection to the loopback
// address, send one POST with "Connection: close", read the whole answer until
// the server closes, check it, record the latency. The run ends after a time
// or after a total number of requests. It reports requests per second, the
// latency percentiles, the errors and its own CPU time, so that it can be seen
// not to be the bottleneck. With --alloc-counts it also reports the server's
// heap allocations per request, read from the counters file of the counting
// allocator (libqir_alloc_count.so) that the server runs with, before and
// after the run: every allocation of the whole process in that time.
//
//   http_bench --port P [--clients N] [--seconds S | --requests N] [--body JSON]
//              [--expect-body TEXT] [--host 127.0.0.1] [--max-seconds S]
//              [--alloc-counts FILE]
//   http_bench --free-port      prints a TCP port free on 127.0.0.1 and ends
#include "bench/AllocCounts.h"
#include "tests/support/LoopbackListener.h"
#include "tests/support/UniqueFd.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
    std::string host = "127.0.0.1";
    int port = 0;
    int clients = 1;
    double seconds = 5;
    long long requests = 0;   // 0: run for `seconds`
    double maxSeconds = 900;  // bound for a count run
    std::string body = R"({"funcname":"echo","taskid":1})";
    std::string expectBody;  // default: the request body (what echo answers)
    bool expectBodySet = false;
    std::string allocCounts;  // the counting allocator's file, if any
};

// One client thread's own tally. It needs no lock, because main reads it only after joining the
// threads. A failed request adds to errors and leaves no latency.
struct ClientResult {
    std::vector<uint32_t> latencyUs;
    long long errors = 0;
    std::string firstError;
};

// Exits with status 2, which keeps a bad command line apart from a run with failed requests
// (status 1).
[[noreturn]] void usage(const char* msg) {
    std::fprintf(stderr, "http_bench: %s\n", msg);
    std::exit(2);
}

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&]() -> std::string {
            if (i + 1 >= argc)
                usage(("missing value for " + a).c_str());
            return argv[++i];
        };
        if (a == "--host")
            o.host = next();
        else if (a == "--port")
            o.port = std::atoi(next().c_str());
        else if (a == "--clients" || a == "-c")
            o.clients = std::atoi(next().c_str());
        else if (a == "--seconds")
            o.seconds = std::atof(next().c_str());
        else if (a == "--requests")
            o.requests = std::atoll(next().c_str());
        else if (a == "--max-seconds")
            o.maxSeconds = std::atof(next().c_str());
        else if (a == "--body")
            o.body = next();
        else if (a == "--expect-body") {
            o.expectBody = next();
            o.expectBodySet = true;
        } else if (a == "--alloc-counts")
            o.allocCounts = next();
        else
            usage(("unknown argument " + a).c_str());
    }
    if (!o.expectBodySet)
        o.expectBody = o.body;
    if (o.port <= 0 || o.port > 65535)
        usage("--port is required");
    if (o.clients < 1 || o.clients > 4096)
        usage("--clients must be 1..4096");
    if (o.seconds <= 0 || o.seconds > 3600 || o.maxSeconds <= 0 || o.maxSeconds > 3600)
        usage("times must be in (0, 3600] seconds");
    if (o.requests < 0 || o.requests > 100000000)
        usage("--requests must be 0..100000000");
    // Only the loopback network: this tool loads whatever it is pointed at.
    in_addr addr{};
    if (inet_pton(AF_INET, o.host.c_str(), &addr) != 1 || (ntohl(addr.s_addr) >> 24) != 127)
        usage("--host must be an IPv4 loopback address (127.0.0.0/8)");
    return o;
}

int freePort() {
    try {
        return qir_test::freeTcpPort();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "http_bench: %s\n", e.what());
        std::exit(1);
    }
}

// One request on a fresh connection; an empty string on success, else why not.
std::string oneRequest(const sockaddr_in& addr, const std::string& request,
                       const std::string& expectBody, std::string& buf) {
    std::string error;
    const qir_test::UniqueFd s = qir_test::connectTo(addr, std::chrono::seconds(10), &error);
    if (!s.valid())
        return error;
    // Without this, Nagle's algorithm could hold back a small last segment and add its delay to
    // the measured latency.
    int one = 1;
    setsockopt(s.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    size_t sent = 0;
    // send may take only part of the data, so the loop goes on from the first unsent byte.
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; SIGPIPE would end
    // the whole benchmark.
    while (sent < request.size()) {
        ssize_t n = send(s.fd(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return std::string("send: ") + std::strerror(errno);
        }
        sent += static_cast<size_t>(n);
    }
    // The caller passes the same buffer for each request of its thread, so the last answer must be
    // dropped first.
    buf.clear();
    char chunk[16384];
    for (;;) {
        ssize_t n = recv(s.fd(), chunk, sizeof chunk, 0);
        if (n > 0) {
            buf.append(chunk, static_cast<size_t>(n));
            // The limit is 1048576 bytes, headers included. It is tested after the append, so the
            // buffer can exceed it by at most one chunk.
            if (buf.size() > (1u << 20))
                return "answer larger than 1 MiB";
            continue;
        }
        // The server's close marks the end of the answer; Content-Length is not consulted. A
        // server that ignores "Connection: close" would therefore keep this loop waiting.
        if (n == 0)
            break;
        if (errno == EINTR)
            continue;
        return std::string("recv: ") + std::strerror(errno);
    }
    // The 13 characters include the space after the code. A shorter or empty answer compares as
    // unequal and is reported as a status error.
    if (buf.compare(0, 13, "HTTP/1.1 200 ") != 0 && buf.compare(0, 13, "HTTP/1.0 200 ") != 0)
        return "status: " + buf.substr(0, buf.find('\r'));
    size_t head = buf.find("\r\n\r\n");
    // The body must equal expectBody byte for byte, so an answer in chunked encoding counts as an
    // error even if its content matches.
    if (head == std::string::npos || buf.compare(head + 4, std::string::npos, expectBody) != 0)
        return "unexpected body: " + (head == std::string::npos ? buf : buf.substr(head + 4));
    return "";
}

// User plus system time of the whole process, all client threads together.
double cpuSeconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    auto sec = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return sec(ru.ru_utime) + sec(ru.ru_stime);
}

// The counters in the counting allocator's file; exits when the file holds
// none (the server did not start with the allocator, or not with this file).
qir_bench::AllocCounts readAllocCounts(const std::string& path) {
    qir_bench::AllocCounts c{};
    const qir_test::UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid() || pread(fd.fd(), &c, sizeof c, 0) != static_cast<ssize_t>(sizeof c) ||
        c.magic != qir_bench::kAllocCountsMagic) {
        std::fprintf(stderr, "http_bench: no allocation counters in %s\n", path.c_str());
        std::exit(1);
    }
    return c;
}

uint32_t percentile(const std::vector<uint32_t>& sorted, double p) {
    if (sorted.empty())
        return 0;
    // Nearest rank on a sorted list: adding 0.5 before the cast rounds to the closest index. With
    // 10 samples, p 0.50 gives 4.5 + 0.5 = 5 and p 0.99 gives 8.91 + 0.5 = 9.41, so index 9.
    size_t idx = static_cast<size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
    return sorted[std::min(idx, sorted.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::string(argv[1]) == "--free-port") {
        std::printf("%d\n", freePort());
        return 0;
    }
    const Options o = parse(argc, argv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(o.port));
    inet_pton(AF_INET, o.host.c_str(), &addr.sin_addr);
    const std::string request = "POST / HTTP/1.1\r\nHost: " + o.host + ":" +
                                std::to_string(o.port) +
                                "\r\nConnection: close\r\nContent-Type: application/json\r\n"
                                "Content-Length: " +
                                std::to_string(o.body.size()) + "\r\n\r\n" + o.body;

    std::atomic<bool> stop{false};
    std::atomic<long long> remaining{o.requests};
    std::vector<ClientResult> results(static_cast<size_t>(o.clients));
    const bool countAllocs = !o.allocCounts.empty();
    const qir_bench::AllocCounts allocStart =
        countAllocs ? readAllocCounts(o.allocCounts) : qir_bench::AllocCounts{};
    const double cpuStart = cpuSeconds();
    const auto start = Clock::now();
    const auto timeLimit =
        start + std::chrono::duration_cast<Clock::duration>(
                    std::chrono::duration<double>(o.requests > 0 ? o.maxSeconds : o.seconds));
    std::vector<std::thread> threads;
    for (auto& r : results) {
        threads.emplace_back([&] {
            std::string buf;
            while (!stop.load(std::memory_order_relaxed)) {
                if (o.requests > 0 && remaining.fetch_sub(1) <= 0)
                    break;
                const auto t0 = Clock::now();
                std::string err = oneRequest(addr, request, o.expectBody, buf);
                const auto t1 = Clock::now();
                if (err.empty()) {
                    auto us = std::chrono::duration_cast<std::chrono::microseconds>(t1 - t0);
                    r.latencyUs.push_back(static_cast<uint32_t>(us.count()));
                } else {
                    if (r.errors++ == 0)
                        r.firstError = err;
                }
                if (t1 >= timeLimit)
                    break;
            }
        });
    }
    for (auto& t : threads)
        t.join();
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    const double cpu = cpuSeconds() - cpuStart;
    const qir_bench::AllocCounts allocEnd =
        countAllocs ? readAllocCounts(o.allocCounts) : qir_bench::AllocCounts{};

    std::vector<uint32_t> all;
    long long errors = 0;
    std::string firstError;
    for (auto& r : results) {
        all.insert(all.end(), r.latencyUs.begin(), r.latencyUs.end());
        errors += r.errors;
        if (firstError.empty())
            firstError = r.firstError;
    }
    std::sort(all.begin(), all.end());
    std::printf(
        "clients=%d seconds=%.2f requests=%zu errors=%lld rps=%.1f p50_us=%u p99_us=%u "
        "max_us=%u bench_cpu_s=%.2f bench_cpu_pct=%.1f cores=%u",
        o.clients, wall, all.size(), errors, static_cast<double>(all.size()) / wall,
        percentile(all, 0.50), percentile(all, 0.99), all.empty() ? 0 : all.back(), cpu,
        100.0 * cpu / wall, std::thread::hardware_concurrency());
    if (countAllocs) {
        const double requests = static_cast<double>(std::max<size_t>(all.size(), 1));
        std::printf(
            " allocs=%llu allocs_per_req=%.2f frees_per_req=%.2f",
            static_cast<unsigned long long>(allocEnd.allocations() - allocStart.allocations()),
            static_cast<double>(allocEnd.allocations() - allocStart.allocations()) / requests,
            static_cast<double>(allocEnd.frees - allocStart.frees) / requests);
    }
    std::printf("\n");
    if (errors)
        std::fprintf(stderr, "http_bench: first error: %s\n", firstError.c_str());
    return errors ? 1 : 0;
}
