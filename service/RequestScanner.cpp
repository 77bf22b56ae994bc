/*
 * Decides, each time more input has arrived, whether the buffer holds a whole HTTP request. While
 * m_body is Unknown, scan looks for the end of the header block; once it is found, parseHeader
 * fixes how the body ends, and later calls go straight to that rule. The buffer must keep its
 * earlier bytes between calls, because m_searched, m_bodyStart and m_chunkPos are offsets into it.
 * A body that is over the limit or has a broken chunk is reported as Complete, so that the reader
 * refuses it instead of waiting for more.
 */
#include "RequestScanner.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

namespace {

const size_t npos = std::string::npos;

// Ignores case. a points into the request and needs no terminating zero, while b must have one.
// The whole text has to match: "gzip, chunked" is not "chunked".
bool sameText(const char* a, size_t n, const char* b) {
    if (std::strlen(b) != n) {
        return false;
    }
    for (size_t i = 0; i < n; ++i) {
        // tolower is undefined for negative values, which a plain char can hold for bytes above
        // 127.
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r';
}

// The end of the line starting at pos (the position after its '\n'), or npos.
size_t lineEnd(const std::string& bytes, size_t pos) {
    const size_t nl = bytes.find('\n', pos);
    return nl == npos ? npos : nl + 1;
}

// Whether the line [pos, end) holds nothing but an optional carriage return.
bool emptyLine(const std::string& bytes, size_t pos, size_t end) {
    return end - pos == 1 || (end - pos == 2 && bytes[pos] == '\r');
}

}  // namespace

// Resumes at the start of the last unfinished line, so finished lines are not searched again and a
// line split between two calls is still seen whole.
size_t RequestScanner::headerEnd(const std::string& bytes) {
    size_t pos = m_searched;
    for (;;) {
        const size_t end = lineEnd(bytes, pos);
        if (end == npos) {
            m_searched = pos;
            return npos;
        }
        // An empty line that is not the first line ends the block.
        if (pos > 0 && emptyLine(bytes, pos, end)) {
            return end;
        }
        pos = end;
    }
}

void RequestScanner::parseHeader(std::string& bytes, size_t end) {
    size_t pos = 0;
    size_t first = lineEnd(bytes, 0);
    const size_t space = bytes.find(' ');
    const bool post = space != npos && space < first && bytes.compare(0, space, "POST") == 0;
    bool chunked = false;
    bool hasLength = false;
    for (pos = first; pos < end;) {
        const size_t next = lineEnd(bytes, pos);
        const size_t colon = bytes.find(':', pos);
        if (colon != npos && colon < next) {
            size_t nameEnd = colon;
            while (nameEnd > pos && isBlank(bytes[nameEnd - 1])) {
                --nameEnd;
            }
            size_t v = colon + 1;
            // Leaves out the '\n'; a '\r' before it is then trimmed as a blank.
            size_t vEnd = next - 1;
            while (v < vEnd && isBlank(bytes[v])) {
                ++v;
            }
            while (vEnd > v && isBlank(bytes[vEnd - 1])) {
                --vEnd;
            }
            const char* name = bytes.data() + pos;
            const size_t nameLength = nameEnd - pos;
            const char* value = bytes.data() + v;
            if (sameText(name, nameLength, "Content-Length")) {
                char* stop = nullptr;
                const std::string digits(value, vEnd - v);
                // A number too large for the type becomes its maximum; a value without digits
                // becomes 0, so no body is waited for.
                m_length = std::strtoull(digits.c_str(), &stop, 10);
                hasLength = true;
            } else if (sameText(name, nameLength, "Transfer-Encoding")) {
                chunked = sameText(value, vEnd - v, "chunked");
            } else if (sameText(name, nameLength, "Expect") &&
                       sameText(value, vEnd - v, "100-continue")) {
                m_continue = true;
                // Overwriting letters keeps the length, so end and the offsets taken from it stay
                // valid.
                bytes[pos] = 'X';  // "Xxpect": a header gSOAP does not act on
                bytes[pos + 1] = 'x';
            }
        }
        pos = next;
    }
    m_bodyStart = end;
    // Chunked is tested before the length, so it wins when a POST carries both headers.
    if (!post) {
        m_body = None;
    } else if (chunked) {
        m_body = Chunked;
        m_chunkPos = end;
    } else if (hasLength) {
        m_body = Length;
    } else {
        m_body = UntilEnd;
    }
}

// Counted from the body's start, in "5\r\nhello\r\n0\r\n\r\n" the size line ends at 3, the data at
// 8, and the next size line starts at 10. Its 0 sets m_lastChunk, after which lines are skipped as
// trailers until the empty one.
RequestScanner::Outcome RequestScanner::scanChunks(const std::string& bytes) {
    size_t pos = m_chunkPos;
    for (;;) {
        const size_t end = lineEnd(bytes, pos);
        if (end == npos) {
            m_chunkPos = pos;
            // A size or trailer line that never ends: let gSOAP refuse it.
            return bytes.size() - pos > 4096 ? Complete : NeedMore;
        }
        if (m_lastChunk) {
            if (emptyLine(bytes, pos, end)) {
                return Complete;
            }
            pos = end;
            continue;
        }
        char* stop = nullptr;
        const std::string line = bytes.substr(pos, end - pos);
        // Stops at the first character that is no hex digit: "1a;x=1" gives 26 and the extension
        // is passed over.
        const unsigned long long size = std::strtoull(line.c_str(), &stop, 16);
        if (stop == line.c_str()) {
            return Complete;  // not a chunk size: gSOAP reports the error
        }
        if (size == 0) {
            m_lastChunk = true;
            pos = end;
            continue;
        }
        m_chunkTotal += size;
        if (m_chunkTotal > m_maxBody) {
            return Complete;  // over the limit: the reader refuses it
        }
        const size_t dataEnd = end + static_cast<size_t>(size);
        if (bytes.size() < dataEnd + 1) {
            m_chunkPos = pos;
            // The next call reads this chunk again from its size line, so its size must not stay
            // in the total.
            m_chunkTotal -= size;
            return NeedMore;
        }
        if (bytes[dataEnd] == '\n') {
            pos = dataEnd + 1;
        } else if (bytes[dataEnd] == '\r') {
            if (bytes.size() < dataEnd + 2) {
                m_chunkPos = pos;
                m_chunkTotal -= size;
                return NeedMore;
            }
            pos = dataEnd + 2;
        } else {
            return Complete;  // malformed: gSOAP reports the error
        }
    }
}

RequestScanner::Outcome RequestScanner::scan(std::string& bytes) {
    if (m_body == Unknown) {
        const size_t end = headerEnd(bytes);
        if (end == npos) {
            return bytes.size() > kMaxHeaderBytes ? HeaderTooLarge : NeedMore;
        }
        parseHeader(bytes, end);
    }
    const unsigned long long received = bytes.size() - m_bodyStart;
    switch (m_body) {
        case Length:
            // An announced length over the limit is refused by the reader at once.
            return m_length > m_maxBody || received >= m_length ? Complete : NeedMore;
        case Chunked:
            return scanChunks(bytes);
        case UntilEnd:
            // Nothing in the bytes marks the end of such a body; the caller has to notice the end
            // of the input itself.
            return received > m_maxBody ? Complete : NeedMore;
        default:
            return Complete;
    }
}
