// Decides, from the bytes received so far, where an HTTP request begins and
// ends, by HTTP/1.1's message framing (RFC 9112) and only where gSOAP's reader
// frames the same bytes the same way: whatever the two readers could frame
// differently is refused. The gathering loop acts on the verdict, and the
// worker's gSOAP context is handed exactly the bytes of the request and then
// the end of input, so that no worker ever waits for the peer.
//
// The framing: empty lines before the request line are skipped; the request
// line is METHOD SP target SP HTTP/1.x; the header block ends with its empty
// line within kMaxHeaderBytes. A body is framed by Transfer-Encoding: chunked
// (up to the empty line after the last chunk's trailers) or by Content-Length,
// for a POST; chunked wins over a Content-Length, as in RFC 9112 and in gSOAP
// (the connection closes after every answer anyway). A POST with neither has a
// body whose end JsonEndScanner finds. Other methods carry no body that gSOAP
// reads: their request ends with the header block.
//
// Once the header block is complete, its sender is judged (CallerCheck) before
// any of the body is looked at: a refused caller's request is complete with
// its header block, refused with the verdict's code. Origin and Authorization
// may each come once.
//
// A body that announces more than maxBodyBytes is complete with its header
// block: the reader refuses the announced length without reading the body.
// POST bodies without a length are complete with the last byte of a whole
// JSON value (a number, which could go on, with the byte after it), at the
// first byte that no JSON text can go on with, or after maxBodyBytes; a body
// that never gets there is read up to the end of the input, as a peer that
// half-closes after its body expects.
//
// The verdict and the offsets depend only on the bytes, not on how they were
// split into calls, and once given they stay whatever follows. Runs on the
// gathering thread; incremental: each call looks only at what is new.
#pragma once

#include "service/net/CallerCheck.h"
#include "service/net/JsonEndScanner.h"

#include <cstddef>
#include <string>
#include <vector>

class RequestScanner {
public:
    enum Outcome {
        NeedMore,        // the request is not complete yet
        Complete,        // decided: the request is bytes [begin, end), or it is
                         // refused (refusalCode) and answered without reading it
        HeaderTooLarge,  // decided: the header block or one of its lines is too
                         // large (refusalCode kHeaderTooLarge)
    };
    // The header block (with the empty lines before it) ends within this.
    static constexpr size_t kMaxHeaderBytes = 1024 * 1024;
    // gSOAP reads a request line into 2048 bytes and a header line into 8192.
    static constexpr size_t kMaxRequestLine = 2000;
    static constexpr size_t kMaxHeaderLine = 8000;
    // A chunk-size line with its extensions.
    static constexpr size_t kMaxChunkLine = 256;
    // Refusal codes: the HTTP status the fault answer carries, or gSOAP's
    // "too large" error (as for an announced length over the limit).
    static constexpr int kBadRequest = 400;
    static constexpr int kUriTooLong = 414;
    static constexpr int kUnsupportedMediaType = 415;
    static constexpr int kHeaderTooLarge = 431;
    static constexpr int kBodyTooLarge = 20;  // SOAP_EOM

    // check: who judges the sender once the header block is complete; null
    // for none (then the caller is never judged). Not owned; outlives the scan.
    explicit RequestScanner(unsigned long long maxBodyBytes, const CallerCheck* check = nullptr)
        : m_maxBody(maxBodyBytes), m_check(check) {}

    // Looks at all bytes received so far (the same text, grown since the last
    // call). A header "Expect" is renamed in place, so that gSOAP does not
    // answer it a second time (see takeContinue), and so is a Content-Length
    // beside chunks once the request is complete.
    Outcome scan(std::string& bytes);

    // Where the request starts: after the empty lines before its request line
    // (so far, while NeedMore).
    size_t begin() const { return m_begin; }
    // With Complete: the offset just after the request's last byte; for a
    // refused request, its start.
    size_t end() const { return m_end; }
    // Once decided: 0 when gSOAP is to read the request, else the code of the
    // fault the service answers with, and why.
    int refusalCode() const { return m_refusalCode; }
    const std::string& refusalReason() const { return m_refusalReason; }

    // With Complete: where the body starts when gSOAP's parse of the header
    // block would set nothing but the body's length (a POST to a path whose
    // body has a Content-Length within maxBodyBytes, and only headers whose
    // effect the service does not use or sets itself), so that its session
    // may read the body alone; npos otherwise. The body then is
    // [plainBody, end), its length end - plainBody.
    size_t plainBody() const { return m_plainBody; }

    // What the header block says of its sender, and the verdict on it once
    // judged.
    const CallerHeaders& caller() const { return m_caller; }

    // True once a POST whose header block asked for "100 Continue" has passed
    // the caller's check and announces no more than maxBodyBytes; the caller
    // then sends the interim answer itself (and only once: the flag is cleared).
    bool takeContinue() {
        const bool wanted = m_continue;
        m_continue = false;
        return wanted;
    }

private:
    enum Phase {
        Leading,  // empty lines before the request line
        RequestLine,
        Fields,  // header lines
        ChunkSize,
        ChunkData,
        ChunkDataEnd,  // the line end after a chunk's data
        Trailers,
        JsonBody,
        Done,
    };

    Outcome refuse(int code, const std::string& reason);
    Outcome complete(size_t end);
    // Each handles bytes from m_pos on and returns NeedMore when they are used
    // up (m_pos at the end) or the verdict otherwise; m_phase may move on.
    Outcome scanLeading(const std::string& bytes);
    Outcome scanLines(std::string& bytes);
    Outcome scanChunkSize(const std::string& bytes);
    Outcome scanChunkData(const std::string& bytes);
    Outcome scanChunkDataEnd(const std::string& bytes);
    Outcome scanJson(const std::string& bytes);
    // One complete line [start, stop) without its line end, in RequestLine,
    // Fields or Trailers.
    Outcome requestLine(const std::string& bytes, size_t start, size_t stop);
    Outcome fieldLine(std::string& bytes, size_t start, size_t stop);
    Outcome headerEnd();

    unsigned long long m_maxBody;
    const CallerCheck* m_check;
    CallerHeaders m_caller;
    bool m_options = false;     // the method is OPTIONS
    bool m_corsMethod = false;  // an Access-Control-Request-Method header came
    bool m_expectContinue = false;
    Phase m_phase = Leading;
    Outcome m_verdict = NeedMore;
    size_t m_pos = 0;        // the next byte to look at
    size_t m_lineStart = 0;  // where the current line starts
    size_t m_begin = 0;
    size_t m_end = 0;
    size_t m_bodyStart = 0;
    size_t m_trailerStart = 0;
    bool m_post = false;
    // Nothing in the request line and headers so far keeps the body from
    // being read alone (see plainBody).
    bool m_plainHead = false;
    size_t m_plainBody = std::string::npos;
    bool m_chunked = false;
    bool m_hasLength = false;
    // Where the Content-Length header lines start (the first, and any more):
    // with chunks they are renamed once the request is complete, so that
    // gSOAP reads the chunks alone as well.
    size_t m_firstLengthLine = 0;  // with m_hasLength
    std::vector<size_t> m_moreLengthLines;
    unsigned long long m_length = 0;
    // Chunked bodies: the data left in the current chunk, all data so far.
    unsigned long long m_chunkLeft = 0;
    unsigned long long m_chunkTotal = 0;
    JsonEndScanner m_json;
    bool m_continue = false;
    int m_refusalCode = 0;
    std::string m_refusalReason;
};
