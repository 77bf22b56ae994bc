// The framed byte stream between the service and its plug-in host process,
// over one end of a stream socket pair. A frame is a 20-byte header (payload
// length, kind, call id, code; integers in the machine's own byte order, both
// ends being the same program) followed by the payload: JSON text as the SDK's
// writer produced it, a log line, or a list of module paths.
//
// Threads: send from any thread (one frame at a time, under the send lock);
// receive on one reading thread only. The descriptor is borrowed, not owned.
#pragma once

#include "mylib/LockAnnotations.h"
#include "mylib/Mutex.h"

#include <cstddef>
#include <cstdint>
#include <string>

class HostChannel {
public:
    enum Kind : uint32_t {
        // service -> host
        Call = 1,    // id: the call; code: 1 when the message has a result pointer
        Deinit = 2,  // send "deinit", close the plug-ins and end
        // host -> service
        Ready = 10,     // the plug-ins are loaded and had "init"; payload: paths, one per line
        Answer = 11,    // id: the call; code: metaCall's; payload: the result's JSON text
                        // (or, for kException, the exception's text)
        Log = 12,       // code: the line's level; payload: one finished log line
        Unloaded = 13,  // "deinit" was sent and the plug-ins are closed
        Entered = 14,   // id: the call; payload: the path of the plug-in it has entered
                        // (sent only when it is not the first loaded one)
    };

    struct Frame {
        uint32_t kind = 0;
        uint64_t id = 0;
        int32_t code = 0;
        std::string payload;
    };

    // The largest payload either side accepts; a longer frame ends the channel.
    static constexpr size_t kMaxPayload = (size_t(1) << 31) - 1;

    explicit HostChannel(int fd) : m_fd(fd) {}
    HostChannel(const HostChannel&) = delete;
    HostChannel& operator=(const HostChannel&) = delete;

    int fd() const { return m_fd; }

    // Writes one whole frame; false when the peer is gone (or the payload too
    // large). Blocks while the peer's buffer is full.
    bool send(uint32_t kind, uint64_t id, int32_t code, const char* data, size_t size)
        EXCLUDES(m_sendLock);
    bool send(uint32_t kind, uint64_t id, int32_t code, const std::string& payload) {
        return send(kind, id, code, payload.data(), payload.size());
    }

    // Reads what has arrived (blocking until something does); false at the
    // end of the stream, on an error or on a frame longer than kMaxPayload.
    bool readSome();
    // Takes the next complete frame out of what has been read; false when
    // none is complete yet.
    bool nextFrame(Frame& frame);
    // readSome until a frame is complete; false at the end of the stream.
    bool receive(Frame& frame);

private:
    static constexpr size_t kHeader = 20;

    const int m_fd;
    mylib::Mutex m_sendLock;
    // Bytes read and not yet taken as frames; the reading thread's alone.
    std::string m_in;
    size_t m_taken = 0;
};
