// The framed stream between the service and its plug-in host: frames arrive
// whole and in order whatever pieces the socket delivers them in, large
// payloads included, and the end of the stream or a frame too long for the
// reader ends the channel.
#include "service/plugins/HostChannel.h"

#include "mylib/port.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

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
}

TEST(HostChannel, SendToAPeerThatIsGoneFails) {
    Pair pair;
    HostChannel writer(pair.fd[1]);
    mylib::port::closeDescriptor(pair.fd[0]);
    pair.fd[0] = -1;
    EXPECT_FALSE(writer.send(HostChannel::Call, 1, 1, std::string(1 << 20, 'y')));
}

}  // namespace
