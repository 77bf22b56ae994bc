// Tells from the bytes received so far whether an HTTP request has arrived in
// full, the way gSOAP will read it: the header block up to its empty line, then
// for a POST the body by its Content-Length, by its chunks up to the last one,
// or (with neither) up to the end of the input. Other methods carry no body
// that gSOAP reads. Incremental: each call looks only at what is new.
#pragma once

#include <cstddef>
#include <string>

class RequestScanner {
public:
    enum Outcome {
        NeedMore,        // the request is not complete yet
        Complete,        // gSOAP can read the whole request (or refuse it) from the bytes
        HeaderTooLarge,  // no end of the header block within kMaxHeaderBytes
    };
    static const size_t kMaxHeaderBytes = 64 * 1024;

    explicit RequestScanner(unsigned long long maxBodyBytes) : m_maxBody(maxBodyBytes) {}

    // Looks at all bytes received so far (the same text, grown since the last
    // call). A header "Expect: 100-continue" is renamed in place, so that gSOAP
    // does not answer it a second time: see continueWanted.
    Outcome scan(std::string& bytes);

    // True once the header block asked for "100 Continue", which the caller
    // then sends itself (and only once: the flag is cleared).
    bool takeContinue() {
        const bool wanted = m_continue;
        m_continue = false;
        return wanted;
    }

private:
    enum Body { Unknown, None, Length, Chunked, UntilEnd };

    // Finds the end of the header block from m_searched on; npos when absent.
    size_t headerEnd(const std::string& bytes);
    void parseHeader(std::string& bytes, size_t end);
    Outcome scanChunks(const std::string& bytes);

    unsigned long long m_maxBody;
    Body m_body = Unknown;
    size_t m_searched = 0;
    size_t m_bodyStart = 0;
    unsigned long long m_length = 0;
    // Chunked bodies: where the next chunk-size line starts, the data seen so
    // far, and whether the last chunk has been seen (trailers follow).
    size_t m_chunkPos = 0;
    unsigned long long m_chunkTotal = 0;
    bool m_lastChunk = false;
    bool m_continue = false;
};
