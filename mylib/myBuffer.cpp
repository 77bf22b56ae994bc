/*
 * Reads a file in chunks into one string and wraps it as a window on shared, immutable bytes.
 * Windows cut from it copy only pointer, offset and size, and the shared pointer keeps the bytes
 * alive.
 */
#include "mylib/myBuffer.h"

#include <algorithm>
#include <fstream>
#include <utility>
#include <vector>

namespace mylib {

Exception::Exception(std::string subject_, std::string message_)
    : subject(std::move(subject_)), message(std::move(message_)) {}

Exception::~Exception() = default;

namespace myboost {

myBufferPro::myBufferPro() : m_data(std::make_shared<const std::string>()) {}

// The size comes from m_data because data has been moved from, which relies on m_data being
// declared before m_size.
myBufferPro::myBufferPro(std::string data)
    : m_data(std::make_shared<const std::string>(std::move(data))), m_size(m_data->size()) {}

// Clamping pos first keeps m_size - pos from wrapping: on a 10-byte window, substr(8, 5) gives 2
// bytes and substr(12) an empty window.
myBufferPro myBufferPro::substr(std::size_t pos, std::size_t count) const {
    myBufferPro part(*this);
    pos = std::min(pos, m_size);
    part.m_offset = m_offset + pos;
    part.m_size = std::min(count, m_size - pos);
    return part;
}

}  // namespace myboost

template <>
myboost::myBufferPro read<binary>(std::string path) {
    std::ifstream file(path, std::ios::in | std::ios::binary);
    if (!file.is_open()) {
        throw Exception(path, "CAN NOT OPEN FILE");
    }
    file.seekg(0, std::ios::end);
    const std::streamoff size = file.fail() ? -1 : static_cast<std::streamoff>(file.tellg());
    if (size < 0) {
        throw Exception(path, "CAN NOT GET FILE SIZE");
    }
    file.seekg(0, std::ios::beg);

    // Read in chunks up to the reported size: what a non-regular file (a
    // directory, say) reports as its size is never allocated up front.
    std::string content;
    std::vector<char> chunk(64 * 1024);
    std::streamoff left = size;
    while (left > 0 && file) {
        const std::streamsize want =
            static_cast<std::streamsize>(std::min<std::streamoff>(left, chunk.size()));
        file.read(chunk.data(), want);
        // A short read sets the stream's fail state yet may still deliver bytes, so gcount decides
        // what is appended before the loop ends.
        const std::streamsize got = file.gcount();
        if (got <= 0) {
            break;
        }
        content.append(chunk.data(), static_cast<std::size_t>(got));
        left -= got;
    }
    return myboost::myBufferPro(std::move(content));
}

}  // namespace mylib
