// The framed stream between the service and its plug-in host: frames arrive
// whole and in order whatever pieces the socket or the pipes deliver them in,
// large payloads included, and the end of the stream or a frame too long for
// the reader ends the channel; descriptors travel in Slots frames.
#include "service/plugins/HostChannel.h"

#include "mylib/port.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Pair {
    int fd[2] = {-1, -1};
    Pair() { EXPECT_TRUE(mylib::port::openSocketPair(fd)); }
    ~Pair() {
        mylib::port::closeDescriptor(fd[0]);
        mylib::port::closeDescriptor(fd[1]);
    }
    void closeWriter() {
        mylib::port::closeDescriptor(fd[1]);
        fd[1] = -1;
    }
};

TEST(HostChannel, FramesArriveWholeAndInOrder) {
    Pair pair;
    HostChannel writer(pair.fd[1]);
    HostChannel reader(pair.fd[0]);
    // A payload far larger than one read and than the socket's buffer, written
    // while the reader reads.
    const std::string big(5 * 1024 * 1024 + 3, 'x');
    const std::vector<std::string> payloads = {"", "{\"funcname\":\"echo\"}", big,
                                               std::string("a\0b", 3)};
    std::thread sending([&] {
        for (size_t i = 0; i < payloads.size(); ++i) {
            EXPECT_TRUE(writer.send(HostChannel::Answer, 100 + i, -7008 + static_cast<int>(i),
                                    payloads[i]));
        }
    });
    for (size_t i = 0; i < payloads.size(); ++i) {
        HostChannel::Frame frame;
        ASSERT_TRUE(reader.receive(frame)) << i;
        EXPECT_EQ(frame.kind, static_cast<uint32_t>(HostChannel::Answer));
        EXPECT_EQ(frame.id, 100 + i);
        EXPECT_EQ(frame.code, -7008 + static_cast<int>(i));
        EXPECT_EQ(frame.payload.size(), payloads[i].size());
        EXPECT_TRUE(frame.payload == payloads[i]) << i;
    }
    sending.join();
    pair.closeWriter();
    HostChannel::Frame frame;
    EXPECT_FALSE(reader.receive(frame));
}

TEST(HostChannel, FrameSplitAtEveryByteIsReassembled) {
    // A frame's bytes as the writer makes them, delivered one byte per read.
    Pair source;
    HostChannel writer(source.fd[1]);
    ASSERT_TRUE(writer.send(HostChannel::Log, 7, 3, "a log line\n"));
    ASSERT_TRUE(writer.send(HostChannel::Ready, 0, 0, "/p/libecho.so\n"));
    std::string bytes(256, '\0');
    const ssize_t n = ::read(source.fd[0], &bytes[0], bytes.size());
    ASSERT_GT(n, 0);
    bytes.resize(static_cast<size_t>(n));

    Pair pair;
    HostChannel reader(pair.fd[0]);
    std::vector<HostChannel::Frame> frames;
    for (char byte : bytes) {
        ASSERT_EQ(::write(pair.fd[1], &byte, 1), 1);
        ASSERT_TRUE(reader.readSome());
        HostChannel::Frame frame;
        while (reader.nextFrame(frame))
            frames.push_back(frame);
    }
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].kind, static_cast<uint32_t>(HostChannel::Log));
    EXPECT_EQ(frames[0].id, 7u);
    EXPECT_EQ(frames[0].code, 3);
    EXPECT_EQ(frames[0].payload, "a log line\n");
    EXPECT_EQ(frames[1].kind, static_cast<uint32_t>(HostChannel::Ready));
    EXPECT_EQ(frames[1].payload, "/p/libecho.so\n");
}

TEST(HostChannel, OverlongFrameEndsTheChannel) {
    Pair pair;
    HostChannel reader(pair.fd[0]);
    char header[20] = {};
    const uint32_t length = 0xFFFFFFFFu;
    std::memcpy(header, &length, 4);
    ASSERT_EQ(::write(pair.fd[1], header, sizeof(header)), static_cast<ssize_t>(sizeof(header)));
    HostChannel::Frame frame;
    EXPECT_FALSE(reader.receive(frame));
    EXPECT_TRUE(reader.faulted());
    EXPECT_FALSE(reader.receive(frame)) << "a faulted channel stays ended";
}

// A slot's two pipes: calls one way, answers the other, each end reading
// what the other wrote, a payload larger than a pipe's buffer included.
TEST(HostChannel, PipesCarryFramesBothWays) {
    int calls[2];
    int answers[2];
    ASSERT_TRUE(mylib::port::openPipe(calls, mylib::port::PipeWrite::Blocking));
    ASSERT_TRUE(mylib::port::openPipe(answers, mylib::port::PipeWrite::Blocking));
    HostChannel service(answers[0], calls[1]);
    HostChannel host(calls[0], answers[1]);
    const std::string big(3 * 1024 * 1024 + 1, 'z');
    std::thread serving([&] {
        HostChannel::Frame call;
        while (host.receive(call)) {
            EXPECT_TRUE(host.send(HostChannel::Answer, call.id, 0, call.payload + "!"));
        }
    });
    for (const std::string& payload : {std::string("{}"), big, std::string()}) {
        ASSERT_TRUE(service.send(HostChannel::Call, 5, 1, payload));
        HostChannel::Frame answer;
        ASSERT_TRUE(service.receive(answer));
        EXPECT_EQ(answer.kind, static_cast<uint32_t>(HostChannel::Answer));
        EXPECT_EQ(answer.id, 5u);
        EXPECT_TRUE(answer.payload == payload + "!") << answer.payload.size();
    }
    EXPECT_EQ(service.framesSent(), 3u);
    // The host's thread ends at its slot's end.
    mylib::port::closeDescriptor(calls[1]);
    serving.join();
    EXPECT_EQ(host.framesSent(), 3u);
    mylib::port::closeDescriptor(calls[0]);
    mylib::port::closeDescriptor(answers[0]);
    mylib::port::closeDescriptor(answers[1]);
}

// A host that ends in the middle of writing an answer leaves a frame cut off:
// the reader gets the end of the stream, not a frame and not a fault, and a
// wait with a deadline says the same; a deadline with nothing coming passes.
TEST(HostChannel, FrameCutOffByTheEndIsNoFrame) {
    for (const bool withDeadline : {false, true}) {
        Pair pair;
        HostChannel writer(pair.fd[1]);
        HostChannel reader(pair.fd[0]);
        ASSERT_TRUE(writer.send(HostChannel::Answer, 1, 0, "{\"whole\":1}"));
        char header[20] = {};
        const uint32_t length = 100;
        std::memcpy(header, &length, 4);
        ASSERT_EQ(::write(pair.fd[1], header, sizeof(header)), 20);
        ASSERT_EQ(::write(pair.fd[1], "{\"cut", 5), 5);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        HostChannel::Frame frame;
        if (withDeadline) {
            ASSERT_EQ(reader.receiveUntil(frame, until), HostChannel::Received::Frame);
        } else {
            ASSERT_TRUE(reader.receive(frame));
        }
        EXPECT_EQ(frame.payload, "{\"whole\":1}");
        pair.closeWriter();
        if (withDeadline) {
            EXPECT_EQ(reader.receiveUntil(frame, until), HostChannel::Received::Ended);
        } else {
            EXPECT_FALSE(reader.receive(frame));
        }
        EXPECT_FALSE(reader.faulted());
    }
    Pair quiet;
    HostChannel reader(quiet.fd[0]);
    HostChannel::Frame frame;
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(reader.receiveUntil(frame, before + std::chrono::milliseconds(50)),
              HostChannel::Received::TimedOut);
    EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(50));
}

// Descriptors go over the socket with Slots frames and arrive with their own
// frame, open, close-on-exec and as the same files, however many frames wait
// behind them; a frame without descriptors is read whole beside them.
TEST(HostChannel, DescriptorsArriveWithTheirFrame) {
    Pair pair;
    HostChannel service(pair.fd[0]);
    HostChannel host(pair.fd[1]);
    const size_t slots = 5;
    std::vector<int> pipes;
    for (size_t i = 0; i < slots; ++i) {
        int ends[2];
        ASSERT_TRUE(mylib::port::openPipe(ends, mylib::port::PipeWrite::Blocking));
        pipes.push_back(ends[0]);
        pipes.push_back(ends[1]);
    }
    // All sent before any is read, a frame with a payload among them.
    for (size_t i = 0; i < slots; ++i) {
        ASSERT_TRUE(service.sendDescriptors(&pipes[2 * i], 2));
        if (i == 2) {
            ASSERT_TRUE(service.send(HostChannel::Log, 9, 3, std::string(10000, 'p')));
        }
    }
    ASSERT_TRUE(service.send(HostChannel::Deinit, 0, 0, std::string()));
    std::vector<int> received;
    for (size_t i = 0; i < slots; ++i) {
        HostChannel::Frame frame;
        ASSERT_TRUE(host.receiveWithDescriptors(frame, received)) << i;
        EXPECT_EQ(frame.kind, static_cast<uint32_t>(HostChannel::Slots));
        ASSERT_EQ(received.size(), 2 * (i + 1));
        for (size_t k = 2 * i; k < 2 * i + 2; ++k)
            EXPECT_NE(::fcntl(received[k], F_GETFD) & FD_CLOEXEC, 0) << k;
        // The received write end feeds the sent read end.
        const char byte = static_cast<char>('a' + i);
        ASSERT_EQ(::write(received[2 * i + 1], &byte, 1), 1);
        char got = 0;
        ASSERT_EQ(::read(pipes[2 * i], &got, 1), 1);
        EXPECT_EQ(got, byte);
        if (i == 2) {
            const size_t before = received.size();
            ASSERT_TRUE(host.receiveWithDescriptors(frame, received));
            EXPECT_EQ(frame.kind, static_cast<uint32_t>(HostChannel::Log));
            EXPECT_EQ(frame.id, 9u);
            EXPECT_EQ(frame.code, 3);
            EXPECT_EQ(frame.payload, std::string(10000, 'p'));
            EXPECT_EQ(received.size(), before);
        }
    }
    HostChannel::Frame frame;
    ASSERT_TRUE(host.receiveWithDescriptors(frame, received));
    EXPECT_EQ(frame.kind, static_cast<uint32_t>(HostChannel::Deinit));
    for (int fd : pipes)
        mylib::port::closeDescriptor(fd);
    for (int fd : received)
        mylib::port::closeDescriptor(fd);
    // A pipe cannot carry descriptors.
    int ends[2];
    ASSERT_TRUE(mylib::port::openPipe(ends, mylib::port::PipeWrite::Blocking));
    HostChannel overPipes(ends[0], ends[1]);
    EXPECT_FALSE(overPipes.sendDescriptors(ends, 2));
    mylib::port::closeDescriptor(ends[0]);
    mylib::port::closeDescriptor(ends[1]);
}

TEST(HostChannel, SendToAPeerThatIsGoneFails) {
    Pair pair;
    HostChannel writer(pair.fd[1]);
    mylib::port::closeDescriptor(pair.fd[0]);
    pair.fd[0] = -1;
    EXPECT_FALSE(writer.send(HostChannel::Call, 1, 1, std::string(1 << 20, 'y')));
}

}  // namespace
