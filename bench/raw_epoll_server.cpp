// The least an HTTP server can do per connection on this machine: the
// reference the HTTP benchmark measures QIR and nginx against.
//
// Worker threads share one listening socket on 127.0.0.1; each has its own
// epoll set (the listener in all of them, EPOLLEXCLUSIVE, so one worker is woken
// per connection). A worker accepts, reads the request until the end of its
// header block plus its Content-Length, writes one fixed answer and closes
// (answer and FIN in one segment). No parsing beyond that framing, no logging,
// no allocation per request: four system calls per request when busy (accept4,
// recv, send, close).
//
//   raw_epoll_server --port P [--workers N] [--body TEXT]
//
// The answer is "HTTP/1.1 200 OK" with TEXT (default: the benchmark's echo
// request body) as an application/json body and "Connection: close". A request
// whose header block does not fit into 16 KiB is closed without an answer.
// SIGTERM or SIGINT stops it; it prints one line once it listens.
#include "tests/support/UniqueFd.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <thread>
#include <vector>

namespace {

using qir_test::UniqueFd;

constexpr size_t kRequestLimit = 16 * 1024;

struct Options {
    int port = 0;
    int workers = 4;
    std::string body = R"({"funcname":"echo","taskid":1})";
};

[[noreturn]] void usage(const char* msg) {
    std::fprintf(stderr, "raw_epoll_server: %s\n", msg);
    std::exit(2);
}

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "raw_epoll_server: %s: %s\n", what, std::strerror(errno));
    std::exit(1);
}

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (i + 1 >= argc)
            usage(("missing value for " + a).c_str());
        const char* v = argv[++i];
        if (a == "--port")
            o.port = std::atoi(v);
        else if (a == "--workers")
            o.workers = std::atoi(v);
        else if (a == "--body")
            o.body = v;
        else
            usage(("unknown argument " + a).c_str());
    }
    if (o.port <= 0 || o.port > 65535)
        usage("--port is required (1..65535)");
    if (o.workers < 1 || o.workers > 256)
        usage("--workers must be 1..256");
    return o;
}

// One accepted connection and what has arrived of its request.
struct Connection {
    int fd = -1;
    size_t length = 0;
    char data[kRequestLimit];
};

// The number of bytes the request in data[0, length) takes (header block plus
// Content-Length), 0 while its header block is incomplete.
size_t requestSize(const char* data, size_t length) {
    const void* end = memmem(data, length, "\r\n\r\n", 4);
    if (end == nullptr)
        return 0;
    const size_t head = static_cast<size_t>(static_cast<const char*>(end) - data) + 4;
    static const char kName[] = "\r\ncontent-length:";
    const size_t nameLength = sizeof kName - 1;
    size_t body = 0;
    for (size_t i = 0; i + nameLength <= head; ++i) {
        if (data[i] == '\r' && strncasecmp(data + i, kName, nameLength) == 0) {
            body = std::strtoul(data + i + nameLength, nullptr, 10);
            break;
        }
    }
    return head + body;
}

// One worker: its epoll set holds the shared listener, the stop event and the
// connections it accepted. Runs on its own thread until the stop event fires.
class Worker {
public:
    Worker(int listener, int stopEvent, const std::string& answer)
        : m_listener(listener), m_answer(answer), m_epoll(epoll_create1(EPOLL_CLOEXEC)) {
        if (!m_epoll.valid())
            fail("epoll_create1");
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLEXCLUSIVE;
        ev.data.ptr = &m_listener;
        if (epoll_ctl(m_epoll.fd(), EPOLL_CTL_ADD, listener, &ev) != 0)
            fail("epoll_ctl(listener)");
        ev.events = EPOLLIN;
        ev.data.ptr = nullptr;
        if (epoll_ctl(m_epoll.fd(), EPOLL_CTL_ADD, stopEvent, &ev) != 0)
            fail("epoll_ctl(stop)");
        // The first connection's slot and room in the free list are made
        // now, so that a worker's first request allocates nothing either,
        // whichever run of requests it comes in.
        m_free.reserve(kSlotsAtStart);
        for (size_t i = 0; i < kSlotsAtStart; ++i) {
            m_all.emplace_back();
            m_free.push_back(&m_all.back());
        }
    }
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;
    ~Worker() {
        for (Connection& c : m_all)
            if (c.fd >= 0)
                ::close(c.fd);
    }

    void run() {
        epoll_event events[64];
        for (;;) {
            const int n = epoll_wait(m_epoll.fd(), events, 64, -1);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                fail("epoll_wait");
            }
            for (int i = 0; i < n; ++i) {
                void* p = events[i].data.ptr;
                if (p == nullptr)
                    return;
                if (p == &m_listener)
                    acceptAll();
                else
                    readFrom(*static_cast<Connection*>(p));
            }
        }
    }

private:
    void acceptAll() {
        for (;;) {
            const int fd = accept4(m_listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EINTR || errno == ECONNABORTED)
                    continue;
                return;  // EAGAIN, or out of descriptors: the next wake tries again
            }
            Connection& c = take(fd);
            // The request is usually there already: read before waiting for it.
            if (readFrom(c))
                continue;
            epoll_event ev{};
            ev.events = EPOLLIN | EPOLLET;
            ev.data.ptr = &c;
            if (epoll_ctl(m_epoll.fd(), EPOLL_CTL_ADD, fd, &ev) != 0)
                finish(c);
        }
    }

    // Reads what has arrived; answers and closes once the request is complete.
    // True when the connection is done with (answered or closed).
    bool readFrom(Connection& c) {
        for (;;) {
            if (c.length == sizeof c.data)
                return finish(c);
            const ssize_t n = recv(c.fd, c.data + c.length, sizeof c.data - c.length, 0);
            if (n > 0) {
                c.length += static_cast<size_t>(n);
                const size_t need = requestSize(c.data, c.length);
                if (need != 0 && c.length >= need) {
                    // MSG_MORE holds the answer's segment back for the close,
                    // so that answer and FIN leave in one segment.
                    send(c.fd, m_answer.data(), m_answer.size(), MSG_NOSIGNAL | MSG_MORE);
                    return finish(c);
                }
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                return false;
            return finish(c);  // closed by the peer, or an error
        }
    }

    Connection& take(int fd) {
        Connection* c;
        if (m_free.empty()) {
            m_all.emplace_back();
            c = &m_all.back();
        } else {
            c = m_free.back();
            m_free.pop_back();
        }
        c->fd = fd;
        c->length = 0;
        return *c;
    }

    bool finish(Connection& c) {
        ::close(c.fd);
        c.fd = -1;
        m_free.push_back(&c);
        return true;
    }

    static constexpr size_t kSlotsAtStart = 1;

    int m_listener;
    const std::string& m_answer;
    UniqueFd m_epoll;
    std::deque<Connection> m_all;  // stable addresses: epoll holds pointers to them
    std::vector<Connection*> m_free;
};

}  // namespace

int main(int argc, char** argv) {
    const Options o = parse(argc, argv);
    const std::string answer =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
        std::to_string(o.body.size()) + "\r\nConnection: close\r\n\r\n" + o.body;

    // Only the main thread takes the stop signals.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    UniqueFd listener(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!listener.valid())
        fail("socket");
    int one = 1;
    setsockopt(listener.fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(o.port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listener.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        fail("bind");
    if (listen(listener.fd(), 4096) != 0)
        fail("listen");
    UniqueFd stopEvent(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!stopEvent.valid())
        fail("eventfd");

    std::deque<Worker> workers;
    for (int i = 0; i < o.workers; ++i)
        workers.emplace_back(listener.fd(), stopEvent.fd(), answer);
    std::vector<std::thread> threads;
    for (Worker& w : workers)
        threads.emplace_back([&w] { w.run(); });
    std::printf("raw_epoll_server: listening on 127.0.0.1:%d with %d workers\n", o.port, o.workers);
    std::fflush(stdout);

    int sig = 0;
    sigwait(&stopSignals, &sig);
    // The event stays readable: every worker sees it and ends.
    const uint64_t stop = 1;
    if (write(stopEvent.fd(), &stop, sizeof stop) != sizeof stop)
        fail("write(stop event)");
    for (std::thread& t : threads)
        t.join();
    return 0;
}
