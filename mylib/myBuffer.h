// Whole-file reading for the configuration store: a shared byte buffer, the
// reader's exception type and the binary reader.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace mylib {

// What the file reader throws: the file concerned and what went wrong.
class Exception {
public:
    Exception() = default;
    Exception(std::string subject, std::string message);
    virtual ~Exception();

    std::string subject;
    std::string message;
};

namespace myboost {

// A window on one shared string. Copies and substrings share the bytes; the
// string itself is never changed once the buffer holds it.
class myBufferPro {
public:
    myBufferPro();
    explicit myBufferPro(std::string data);

    // A new buffer on the part [pos, pos + count) of this one, clamped to its end.
    myBufferPro substr(std::size_t pos, std::size_t count = std::string::npos) const;

    std::size_t size() const { return m_size; }
    bool empty() const { return m_size == 0; }
    const char* data() const { return m_data->data() + m_offset; }
    // The buffer's bytes as a string of their own.
    std::string str() const { return m_data->substr(m_offset, m_size); }

private:
    std::shared_ptr<const std::string> m_data;
    std::size_t m_offset = 0;
    std::size_t m_size = 0;
};

}  // namespace myboost

// Tag for the binary reader.
struct binary {};

// Reads a whole file; only the binary form exists.
template <typename Mode>
myboost::myBufferPro read(std::string path);

// The whole content of the file at path, byte for byte. Throws Exception with
// the path and "CAN NOT OPEN FILE" or "CAN NOT GET FILE SIZE". At most the size
// found at opening is read; when fewer bytes arrive, the result is what did arrive.
template <>
myboost::myBufferPro read<binary>(std::string path);

}  // namespace mylib
