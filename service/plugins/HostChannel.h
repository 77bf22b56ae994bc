// The framed byte stream between the service and its plug-in host process. A
// frame is a 20-byte header (payload length, kind, call id, code; integers in
// the machine's own byte order, both ends being the same program) followed by
// the payload: JSON text as the SDK's writer produced it, a log line, or a list
// of module paths.
//
// The service and its host share one channel over a stream socket pair for
// everything that is not a call (descriptors, log lines, "ready", "deinit"),
// and have one per calling slot over two pipes, one each way: a caller writes
// its call frame on its slot and reads its own answer there. Not a socket:
// a socket's reader and writer wait on one queue, so a caller waiting for its
// answer would be woken for nothing each time the host took its call frame
// (and freed the space it took), and a serving thread each time its answer
// was read.
//
// Threads: send from any thread (one frame at a time, under the send lock);
// receive on one reading thread at a time (a slot's channel passes from caller
// to caller under the owner's lock). The descriptors are borrowed, not owned.
#pragma once

#include "mylib/LockAnnotations.h"
#include "mylib/Mutex.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class HostChannel {
public:
    enum Kind : uint32_t {
        // service -> host
        Call = 1,    // on a slot: id: the call; code: 1 when the message has a result pointer
        Deinit = 2,  // send "deinit", close the plug-ins and end
        Slots = 3,   // a new slot: its pipes' host ends (calls, answers) come with the frame
        // host -> service
        Ready = 10,     // the plug-ins are loaded and had "init"; payload: paths, one per line
        Answer = 11,    // on a slot: id: the call; code: metaCall's; payload: the result's
                        // JSON text (or, for kException, the exception's text)
        Log = 12,       // code: the line's level; payload: one finished log line
        Unloaded = 13,  // "deinit" was sent and the plug-ins are closed
        Entered = 14,   // on a slot: id: the call; payload: the path of the plug-in it has
                        // entered (sent only when it is not the first loaded one)
        Logged = 15,    // on a slot, before an Answer: id: the frames the host had sent on
                        // the shared channel by then (sent only when that count has grown
                        // since the slot last said it)
    };

    struct Frame {
        uint32_t kind = 0;
        uint64_t id = 0;
        int32_t code = 0;
        std::string payload;
    };

    // What a receive with a deadline got.
    enum class Received { Frame, Ended, TimedOut };

    // The largest payload either side accepts; a longer frame ends the channel.
    static constexpr size_t kMaxPayload = (size_t(1) << 31) - 1;
    // The most descriptors one Slots frame carries.
    static constexpr size_t kMaxDescriptors = 32;

    // Over one end of a stream socket pair, both ways.
    explicit HostChannel(int fd) : m_fd(fd), m_writeFd(fd), m_socket(true) {}
    // Over pipes: frames are read from readFd and written to writeFd.
    HostChannel(int readFd, int writeFd) : m_fd(readFd), m_writeFd(writeFd), m_socket(false) {}
    HostChannel(const HostChannel&) = delete;
    HostChannel& operator=(const HostChannel&) = delete;

    // The descriptor frames are read from (for poll), and the one they are
    // written to.
    int fd() const { return m_fd; }
    int writeFd() const { return m_writeFd; }

    // Writes one whole frame; false when the peer is gone (or the payload too
    // large). Blocks while the peer's buffer is full.
    bool send(uint32_t kind, uint64_t id, int32_t code, const char* data, size_t size)
        EXCLUDES(m_sendLock);
    bool send(uint32_t kind, uint64_t id, int32_t code, const std::string& payload) {
        return send(kind, id, code, payload.data(), payload.size());
    }
    // How many frames send has written whole so far; a frame counted here is
    // ahead, in the stream, of every frame sent after this was read.
    uint64_t framesSent() const { return m_framesSent.load(); }

    // Sends a Slots frame carrying up to kMaxDescriptors descriptors (which
    // stay open here); false when the peer is gone. Over a socket only.
    bool sendDescriptors(const int* fds, size_t count) EXCLUDES(m_sendLock);
    // Receives one whole frame, and the descriptors that came with it
    // (appended to fds, close on exec, owned by the caller). For a channel
    // read by this alone: no bytes are read ahead. False, with nothing left
    // open, at the end of the stream or on a frame that cannot be read.
    bool receiveWithDescriptors(Frame& frame, std::vector<int>& fds);

    // Reads what has arrived (blocking until something does); false at the
    // end of the stream, on an error or on a frame longer than kMaxPayload.
    bool readSome();
    // Takes the next complete frame out of what has been read; false when
    // none is complete yet.
    bool nextFrame(Frame& frame);
    // readSome until a frame is complete; false at the end of the stream
    // (what is left of a frame cut off by it is dropped).
    bool receive(Frame& frame);
    // As receive, giving up once `until` has passed.
    Received receiveUntil(Frame& frame, std::chrono::steady_clock::time_point until);
    // Whether the channel ended on a frame longer than kMaxPayload rather
    // than at the end of the stream: the peer does not speak this protocol.
    bool faulted() const { return m_faulted; }

private:
    static constexpr size_t kHeader = 20;

    // Makes room for `want` more bytes after what is buffered.
    void reserve(size_t want);

    const int m_fd;
    const int m_writeFd;
    const bool m_socket;
    mylib::Mutex m_sendLock;
    std::atomic<uint64_t> m_framesSent{0};
    // Bytes read and not yet taken as frames, [m_begin, m_end) of m_buffer;
    // the reading thread's alone. Grown as bytes arrive, never cleared.
    std::unique_ptr<char[]> m_buffer;
    size_t m_capacity = 0;
    size_t m_begin = 0;
    size_t m_end = 0;
    bool m_faulted = false;
};
