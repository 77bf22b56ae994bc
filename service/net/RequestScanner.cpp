#include "service/net/RequestScanner.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

// Header names gSOAP acts on. It compares a name with these ignoring case,
// and a '-' in them matches any byte of the name ("Content_Length" is its
// Content-Length). `plain`: what its parse does with the header changes
// nothing that a request read as a plain body (RequestScanner::plainBody)
// needs, in the library build the service links, which has neither
// compression nor cookies.
enum class Known {
    Host,
    ContentType,
    ContentLength,
    ContentEncoding,
    AcceptEncoding,
    TransferEncoding,
    Connection,
    Authorization,
    ProxyAuthorization,
    WwwAuthenticate,
    ProxyAuthenticate,
    Expect,
    SoapAction,
    Location,
    ForwardedFor,
    Origin,
    RequestMethod,
    RequestHeaders,
    Cookie,
    Cookie2,
    SetCookie,
    SetCookie2,
};

struct KnownHeader {
    Known id;
    const char* name;
    size_t length;
    bool plain;
};

#define QIR_HEADER(id, name, plain) \
    { Known::id, name, sizeof(name) - 1, plain }
const KnownHeader kGsoapHeaders[] = {
    QIR_HEADER(Host, "Host", true),
    // DIME and multipart types are refused; its media type is not read.
    QIR_HEADER(ContentType, "Content-Type", true),
    QIR_HEADER(ContentLength, "Content-Length", true),
    QIR_HEADER(ContentEncoding, "Content-Encoding", false),
    QIR_HEADER(AcceptEncoding, "Accept-Encoding", true),
    QIR_HEADER(TransferEncoding, "Transfer-Encoding", false),
    // Every answer closes its connection.
    QIR_HEADER(Connection, "Connection", true),
    // The caller is judged from the scanner's CallerHeaders alone.
    QIR_HEADER(Authorization, "Authorization", true),
    QIR_HEADER(ProxyAuthorization, "Proxy-Authorization", false),
    QIR_HEADER(WwwAuthenticate, "WWW-Authenticate", false),
    QIR_HEADER(ProxyAuthenticate, "Proxy-Authenticate", false),
    // Renamed when it asks for an interim answer; else gSOAP ignores it.
    QIR_HEADER(Expect, "Expect", true),
    QIR_HEADER(SoapAction, "SOAPAction", false),
    QIR_HEADER(Location, "Location", false),
    QIR_HEADER(ForwardedFor, "X-Forwarded-For", false),
    QIR_HEADER(Origin, "Origin", true),
    QIR_HEADER(RequestMethod, "Access-Control-Request-Method", false),
    QIR_HEADER(RequestHeaders, "Access-Control-Request-Headers", false),
    QIR_HEADER(Cookie, "Cookie", false),
    QIR_HEADER(Cookie2, "Cookie2", false),
    QIR_HEADER(SetCookie, "Set-Cookie", false),
    QIR_HEADER(SetCookie2, "Set-Cookie2", false),
};
#undef QIR_HEADER

// gSOAP builds its endpoint from the Host header and the request target in
// 1024 bytes and fails a request whose two do not fit; a plain body's request
// stays well within.
const size_t kMaxPlainHost = 256;
const size_t kMaxPlainTarget = 512;

// Changes ASCII letters only, whatever the locale is.
char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// a[0, n) and b[0, n), ignoring case.
bool sameBytes(const char* a, const char* b, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

bool sameText(const char* a, size_t n, const char* b) {
    return std::strlen(b) == n && sameBytes(a, b, n);
}

// How gSOAP matches a name of the header's length with it: kNoMatch, kSame
// (the same name, ignoring case) or kGsoapOnly (gSOAP's match, where a '-' of
// the header stands for any byte, but another name).
enum Match { kNoMatch, kSame, kGsoapOnly };

Match matchKnown(const char* name, const KnownHeader& header) {
    bool same = true;
    for (size_t i = 0; i < header.length; ++i) {
        const char p = header.name[i];
        const char c = name[i];
        if (p == '-') {
            same = same && c == '-';
        } else if (lower(c) != lower(p)) {
            return kNoMatch;
        }
    }
    return same ? kSame : kGsoapOnly;
}

// The known headers of each name length, in the table's order.
struct HeadersByLength {
    static constexpr size_t kLongest = 32;
    static constexpr size_t kMostOfOneLength = 4;
    const KnownHeader* of[kLongest][kMostOfOneLength] = {};
    HeadersByLength() {
        for (const KnownHeader& header : kGsoapHeaders) {
            size_t k = 0;
            while (header.length < kLongest && k < kMostOfOneLength &&
                   of[header.length][k] != nullptr) {
                ++k;
            }
            if (header.length >= kLongest || k == kMostOfOneLength) {
                std::abort();  // the table outgrew its index: make the index larger
            }
            of[header.length][k] = &header;
        }
    }
};
const HeadersByLength kHeadersByLength;

bool containsText(const char* a, size_t n, const char* needle) {
    const size_t k = std::strlen(needle);
    const char first = lower(needle[0]);
    for (size_t i = 0; i + k <= n; ++i) {
        if (lower(a[i]) == first && sameBytes(a + i, needle, k)) {
            return true;
        }
    }
    return false;
}

bool isAlpha(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool isDigit(unsigned char c) {
    return c >= '0' && c <= '9';
}

int hexValue(unsigned char c) {
    if (isDigit(c)) {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// The classes of a byte that the scan asks about, one table lookup each.
enum ByteClass : unsigned char {
    kTokenByte = 1,    // RFC 9110 token characters
    kVisibleByte = 2,  // visible ASCII
    kFieldByte = 4,    // may stand in a header line: no control byte but the tab
};

struct ByteClasses {
    unsigned char of[256] = {};
    ByteClasses() {
        for (int c = 0; c < 256; ++c) {
            const bool token = isAlpha(static_cast<unsigned char>(c)) ||
                               isDigit(static_cast<unsigned char>(c)) ||
                               (c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);
            of[c] = static_cast<unsigned char>(
                (token ? kTokenByte : 0) | (c > 0x20 && c < 0x7F ? kVisibleByte : 0) |
                ((c >= 0x20 || c == '\t') && c != 0x7F ? kFieldByte : 0));
        }
    }
};
const ByteClasses kByteClasses;

bool hasClass(unsigned char c, ByteClass k) {
    return (kByteClasses.of[c] & k) != 0;
}

bool isTokenChar(unsigned char c) {
    return hasClass(c, kTokenByte);
}

bool isToken(const char* s, size_t n) {
    if (n == 0) {
        return false;
    }
    for (size_t i = 0; i < n; ++i) {
        if (!isTokenChar(static_cast<unsigned char>(s[i]))) {
            return false;
        }
    }
    return true;
}

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

// A comma-separated list of transfer codings (tokens), as a Transfer-Encoding
// that names codings the service does not take.
bool isTokenList(const char* s, size_t n) {
    size_t i = 0;
    for (;;) {
        while (i < n && isBlank(s[i])) {
            ++i;
        }
        const size_t start = i;
        while (i < n && isTokenChar(static_cast<unsigned char>(s[i]))) {
            ++i;
        }
        if (i == start) {
            return false;
        }
        while (i < n && isBlank(s[i])) {
            ++i;
        }
        if (i == n) {
            return true;
        }
        if (s[i++] != ',') {
            return false;
        }
    }
}

// A chunk's extensions, from the ';' after its size to the line end, as
// RFC 9112 has them: *( BWS ";" BWS name [ BWS "=" BWS value ] ), the name a
// token, the value a token or a quoted string. Bytes from 0x80 up, which the
// RFC allows in a quoted string, are none of them: gSOAP's reader takes 0xFF
// for the end of its input.
bool isChunkExtensions(const char* s, size_t n) {
    size_t i = 0;
    auto skipBlanks = [&] {
        while (i < n && isBlank(s[i])) {
            ++i;
        }
    };
    auto token = [&] {
        const size_t start = i;
        while (i < n && isTokenChar(static_cast<unsigned char>(s[i]))) {
            ++i;
        }
        return i > start;
    };
    auto quoted = [&] {
        ++i;  // the opening quote
        while (i < n) {
            unsigned char c = static_cast<unsigned char>(s[i++]);
            if (c == '"') {
                return true;
            }
            if (c == '\\') {
                if (i == n) {
                    return false;
                }
                c = static_cast<unsigned char>(s[i++]);
            }
            if (!isBlank(static_cast<char>(c)) && (c < 0x21 || c > 0x7E)) {
                return false;
            }
        }
        return false;
    };
    while (i < n) {
        skipBlanks();
        if (i == n || s[i] != ';') {
            return false;
        }
        ++i;
        skipBlanks();
        if (!token()) {
            return false;
        }
        const size_t afterName = i;
        skipBlanks();
        if (i < n && s[i] == '=') {
            ++i;
            skipBlanks();
            if (!(i < n && s[i] == '"' ? quoted() : token())) {
                return false;
            }
        } else {
            i = afterName;  // the blanks belong before the next ';'
        }
    }
    return true;
}

// Visible ASCII, the only bytes of a request target.
bool isVisible(unsigned char c) {
    return hasClass(c, kVisibleByte);
}

// A request target in origin form ("/..."), absolute form ("scheme:..."), or
// "*" for OPTIONS: never a number, which gSOAP would take for a status.
bool isTarget(const char* s, size_t n, bool options) {
    if (n == 0) {
        return false;
    }
    for (size_t i = 0; i < n; ++i) {
        if (!isVisible(static_cast<unsigned char>(s[i]))) {
            return false;
        }
    }
    if (s[0] == '/') {
        return true;
    }
    if (n == 1 && s[0] == '*') {
        return options;
    }
    if (!isAlpha(static_cast<unsigned char>(s[0]))) {
        return false;
    }
    for (size_t i = 1; i < n; ++i) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == ':') {
            return true;
        }
        if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') {
            return false;
        }
    }
    return false;
}

}  // namespace

RequestScanner::Outcome RequestScanner::refuse(int code, const std::string& reason) {
    m_phase = Done;
    m_plainBody = std::string::npos;
    m_refusalCode = code;
    m_refusalReason = reason;
    // A refused request is not read: its end is its start, whatever the split
    // of the bytes had let the scan see.
    m_end = m_begin;
    return m_verdict = code == kHeaderTooLarge ? HeaderTooLarge : Complete;
}

// `end` is the offset just past the request's last byte; bytes received after it are left in the
// string but are not part of the request.
RequestScanner::Outcome RequestScanner::complete(size_t end) {
    m_phase = Done;
    m_end = end;
    return m_verdict = Complete;
}

RequestScanner::Outcome RequestScanner::scan(std::string& bytes) {
    while (m_verdict == NeedMore) {
        const Phase phase = m_phase;
        Outcome outcome = NeedMore;
        switch (m_phase) {
            case Leading:
                outcome = scanLeading(bytes);
                break;
            case RequestLine:
            case Fields:
            case Trailers:
                outcome = scanLines(bytes);
                break;
            case ChunkSize:
                outcome = scanChunkSize(bytes);
                break;
            case ChunkData:
                outcome = scanChunkData(bytes);
                break;
            case ChunkDataEnd:
                outcome = scanChunkDataEnd(bytes);
                break;
            case JsonBody:
                outcome = scanJson(bytes);
                break;
            case Done:
                return m_verdict;
        }
        // A phase that asks for more without moving on really lacks bytes. If it moved on, the
        // next phase runs at once, since its bytes may already be here, or it may need none:
        // "Content-Length: 0" completes in ChunkData without another byte.
        if (outcome != NeedMore || m_phase == phase) {
            return outcome;
        }
    }
    return m_verdict;
}

RequestScanner::Outcome RequestScanner::scanLeading(const std::string& bytes) {
    while (m_pos < bytes.size()) {
        // m_pos counts from the start of the string, so the empty lines in front use up the same
        // limit as the header block.
        if (m_pos >= kMaxHeaderBytes) {
            return refuse(kHeaderTooLarge, "no request line within the header limit");
        }
        const char c = bytes[m_pos];
        if (c == '\n') {
            m_begin = ++m_pos;
        } else if (c == '\r') {
            if (m_pos + 1 == bytes.size()) {
                // m_pos stays on the carriage return, so that the next call sees it together with
                // the byte after it.
                return NeedMore;
            }
            if (bytes[m_pos + 1] != '\n') {
                return refuse(kBadRequest, "carriage return without line feed before the request");
            }
            m_pos += 2;
            m_begin = m_pos;
        } else {
            // The byte is not consumed: scanLines starts its search on it, and m_begin already
            // points to it.
            m_lineStart = m_pos;
            m_phase = RequestLine;
            return NeedMore;
        }
    }
    return NeedMore;
}

RequestScanner::Outcome RequestScanner::scanLines(std::string& bytes) {
    const Phase phase = m_phase;
    // Goes on line by line until requestLine or fieldLine changes the phase or gives an outcome.
    while (m_phase == phase) {
        const size_t limit = phase == RequestLine ? kMaxRequestLine : kMaxHeaderLine;
        // A line of `limit` bytes and its CR LF.
        size_t cap = m_lineStart + limit + 2;
        bool blockCap = false;
        // The header block is measured from the start of the string, request line included; the
        // trailers have an allowance of their own from m_trailerStart.
        const size_t blockLimit =
            phase == Trailers ? m_trailerStart + kMaxHeaderBytes : size_t(kMaxHeaderBytes);
        if (blockLimit < cap) {
            cap = blockLimit;
            blockCap = true;
        }
        // Nothing past the cap is searched, even if it has arrived. A line that is too long is
        // thus refused alike whether it came in one piece or in many.
        const size_t searchEnd = std::min(bytes.size(), cap);
        const void* nl = m_pos < searchEnd
                             ? std::memchr(bytes.data() + m_pos, '\n', searchEnd - m_pos)
                             : nullptr;
        if (nl == nullptr) {
            // Remembers how far the search went, so that the next call looks only at new bytes.
            m_pos = std::max(m_pos, searchEnd);
            // Below the cap the line feed may still come; once the cap is filled without one, it
            // is too late.
            if (bytes.size() < cap) {
                return NeedMore;
            }
            if (blockCap) {
                return refuse(kHeaderTooLarge, phase == Trailers
                                                   ? "trailer section over the header limit"
                                                   : "header block over the header limit");
            }
            return phase == RequestLine ? refuse(kUriTooLong, "request line too long")
                                        : refuse(kHeaderTooLarge, "header line too long");
        }
        const size_t newline = static_cast<size_t>(static_cast<const char*>(nl) - bytes.data());
        size_t stop = newline;
        // A bare line feed ends a line too; a carriage return before it is not part of the line.
        if (stop > m_lineStart && bytes[stop - 1] == '\r') {
            --stop;
        }
        // The cap leaves room for limit + 2 bytes, so a line of limit + 1 bytes with a bare line
        // feed gets past the search and is caught only here.
        if (stop - m_lineStart > limit) {
            return phase == RequestLine ? refuse(kUriTooLong, "request line too long")
                                        : refuse(kHeaderTooLarge, "header line too long");
        }
        const size_t start = m_lineStart;
        // Moved past the line before it is interpreted, because fieldLine and headerEnd use m_pos
        // as the first byte after the line, where the body or the end of the request is.
        m_pos = newline + 1;
        m_lineStart = m_pos;
        const Outcome outcome =
            phase == RequestLine ? requestLine(bytes, start, stop) : fieldLine(bytes, start, stop);
        if (outcome != NeedMore) {
            return outcome;
        }
    }
    return NeedMore;
}

RequestScanner::Outcome RequestScanner::requestLine(const std::string& bytes, size_t start,
                                                    size_t stop) {
    const char* line = bytes.data() + start;
    const size_t n = stop - start;
    for (size_t i = 0; i < n; ++i) {
        const unsigned char c = static_cast<unsigned char>(line[i]);
        if (c != ' ' && !isVisible(c)) {
            return refuse(kBadRequest, "request line with a byte that is no visible ASCII");
        }
    }
    const char* sp1 = static_cast<const char*>(std::memchr(line, ' ', n));
    const char* sp2 = sp1 == nullptr
                          ? nullptr
                          : static_cast<const char*>(std::memchr(sp1 + 1, ' ', line + n - sp1 - 1));
    if (sp2 == nullptr) {
        return refuse(kBadRequest, "request line is not METHOD SP target SP HTTP/1.x");
    }
    const size_t methodLength = static_cast<size_t>(sp1 - line);
    const char* target = sp1 + 1;
    const size_t targetLength = static_cast<size_t>(sp2 - target);
    const char* version = sp2 + 1;
    const size_t versionLength = static_cast<size_t>(line + n - version);
    // Upper-case letters only, as every registered method: gSOAP looks at the
    // first bytes for MIME ("--"), DIME and bare messages before any header.
    bool capitals = methodLength > 0;
    for (size_t i = 0; i < methodLength; ++i) {
        capitals = capitals && line[i] >= 'A' && line[i] <= 'Z';
    }
    if (!capitals) {
        return refuse(kBadRequest, "request method is not a word of capitals");
    }
    const bool options = methodLength == 7 && std::memcmp(line, "OPTIONS", 7) == 0;
    if (!isTarget(target, targetLength, options)) {
        return refuse(kBadRequest, "request target is neither a path, an absolute URI nor *");
    }
    if (versionLength != 8 ||
        (std::memcmp(version, "HTTP/1.1", 8) != 0 && std::memcmp(version, "HTTP/1.0", 8) != 0)) {
        return refuse(kBadRequest, "request line does not end with HTTP/1.0 or HTTP/1.1");
    }
    m_post = methodLength == 4 && std::memcmp(line, "POST", 4) == 0;
    m_plainHead = m_post && target[0] == '/' && targetLength <= kMaxPlainTarget;
    m_options = options;
    m_phase = Fields;
    return NeedMore;
}

RequestScanner::Outcome RequestScanner::fieldLine(std::string& bytes, size_t start, size_t stop) {
    if (start == stop) {
        if (m_phase == Trailers) {
            // Chunks win over a length (RFC 9112); "Xontent-Length" is a
            // header gSOAP does not act on.
            if (m_hasLength) {
                bytes[m_firstLengthLine] = 'X';
            }
            for (const size_t line : m_moreLengthLines) {
                bytes[line] = 'X';
            }
            return complete(m_pos);
        }
        return headerEnd();
    }
    const char* line = bytes.data() + start;
    const size_t n = stop - start;
    for (size_t i = 0; i < n; ++i) {
        if (!hasClass(static_cast<unsigned char>(line[i]), kFieldByte)) {
            return refuse(kBadRequest, "control byte in a header line");
        }
    }
    if (line[0] == ' ' || line[0] == '\t') {
        return refuse(kBadRequest, "folded header line");
    }
    const char* colon = static_cast<const char*>(std::memchr(line, ':', n));
    if (colon == nullptr) {
        return refuse(kBadRequest, "header line without a colon");
    }
    const size_t nameLength = static_cast<size_t>(colon - line);
    if (!isToken(line, nameLength)) {
        return refuse(kBadRequest, "header name is no token");
    }
    size_t v = nameLength + 1;
    size_t vEnd = n;
    while (v < vEnd && (line[v] == ' ' || line[v] == '\t')) {
        ++v;
    }
    while (vEnd > v && (line[vEnd - 1] == ' ' || line[vEnd - 1] == '\t')) {
        --vEnd;
    }
    const KnownHeader* known = nullptr;
    if (nameLength < HeadersByLength::kLongest) {
        for (const KnownHeader* header : kHeadersByLength.of[nameLength]) {
            if (header == nullptr) {
                break;
            }
            const Match match = matchKnown(line, *header);
            if (match == kGsoapOnly) {
                return refuse(kBadRequest,
                              "header name that gSOAP reads as " + std::string(header->name));
            }
            if (match == kSame) {
                known = header;
            }
        }
    }
    if (m_phase == Trailers || known == nullptr) {
        return NeedMore;
    }
    const char* value = line + v;
    const size_t valueLength = vEnd - v;
    if (!known->plain || (known->id == Known::Host && valueLength > kMaxPlainHost)) {
        m_plainHead = false;
    }
    if (known->id == Known::ContentLength) {
        if (valueLength == 0 || valueLength > 18) {
            return refuse(kBadRequest, "Content-Length is no plain decimal number");
        }
        unsigned long long length = 0;
        for (size_t i = 0; i < valueLength; ++i) {
            if (!isDigit(static_cast<unsigned char>(value[i]))) {
                return refuse(kBadRequest, "Content-Length is no plain decimal number");
            }
            length = length * 10 + static_cast<unsigned>(value[i] - '0');
        }
        if (m_hasLength && length != m_length) {
            return refuse(kBadRequest, "two Content-Length headers that differ");
        }
        if (m_hasLength) {
            m_moreLengthLines.push_back(start);
        } else {
            m_firstLengthLine = start;
        }
        m_hasLength = true;
        m_length = length;
    } else if (known->id == Known::TransferEncoding) {
        if (m_chunked) {
            return refuse(kBadRequest, "Transfer-Encoding given twice");
        }
        if (!sameText(value, valueLength, "chunked")) {
            // Codings the service does not decode, or no list of codings at all.
            return isTokenList(value, valueLength)
                       ? refuse(kUnsupportedMediaType, "transfer coding other than chunked")
                       : refuse(kBadRequest, "malformed Transfer-Encoding");
        }
        m_chunked = true;
    } else if (known->id == Known::ContentType) {
        // gSOAP would read such a body as DIME or MIME parts.
        if (containsText(value, valueLength, "dime") ||
            containsText(value, valueLength, "multipart")) {
            return refuse(kBadRequest, "DIME or multipart content type");
        }
    } else if (known->id == Known::Origin) {
        // Which of two would count is anybody's guess: gSOAP keeps the last.
        if (m_caller.hasOrigin) {
            return refuse(kBadRequest, "more than one Origin header");
        }
        m_caller.hasOrigin = true;
        m_caller.origin.assign(value, valueLength);
    } else if (known->id == Known::Authorization) {
        if (m_caller.hasAuthorization) {
            return refuse(kBadRequest, "more than one Authorization header");
        }
        m_caller.hasAuthorization = true;
        m_caller.authorization.assign(value, valueLength);
    } else if (known->id == Known::RequestMethod) {
        m_corsMethod = true;
    } else if (known->id == Known::Expect) {
        if (containsText(value, valueLength, "continue")) {
            // "Xxpect": a header gSOAP does not act on; the gatherer answers.
            m_expectContinue = sameText(value, valueLength, "100-continue");
            bytes[start] = 'X';
            bytes[start + 1] = 'x';
        }
    }
    return NeedMore;
}

RequestScanner::Outcome RequestScanner::headerEnd() {
    m_bodyStart = m_pos;
    m_caller.preflight = m_options && m_caller.hasOrigin && m_corsMethod;
    if (m_check != nullptr) {
        const CallerCheck::Verdict verdict = m_check->check(m_caller);
        m_caller.judged = true;
        m_caller.verdict = verdict.code;
        m_caller.why = verdict.why;
        if (verdict.code != 0) {
            return refuse(verdict.code, verdict.why);
        }
    }
    if (!m_post) {
        return complete(m_pos);
    }
    // The interim answer only invites a body that will be read.
    m_continue = m_expectContinue && (m_chunked || !m_hasLength || m_length <= m_maxBody);
    if (m_chunked) {
        m_lineStart = m_pos;
        m_phase = ChunkSize;
        return NeedMore;
    }
    if (m_hasLength) {
        // An announced length over the limit is refused by the reader at once.
        if (m_length > m_maxBody) {
            return complete(m_pos);
        }
        if (m_plainHead && m_length > 0) {
            m_plainBody = m_bodyStart;
        }
        m_chunkLeft = m_length;
        m_phase = ChunkData;
        return NeedMore;
    }
    m_phase = JsonBody;
    return NeedMore;
}

RequestScanner::Outcome RequestScanner::scanChunkSize(const std::string& bytes) {
    while (m_pos < bytes.size()) {
        const unsigned char c = static_cast<unsigned char>(bytes[m_pos]);
        const size_t at = m_pos - m_lineStart;
        if (at >= kMaxChunkLine) {
            return refuse(kBadRequest, "chunk-size line too long");
        }
        const char* line = bytes.data() + m_lineStart;
        // Where the digits end (the first byte that is none), so far.
        size_t digits = 0;
        while (digits < at && hexValue(static_cast<unsigned char>(line[digits])) >= 0) {
            ++digits;
        }
        const bool inDigits = digits == at;
        if (inDigits && hexValue(c) >= 0) {
            // gSOAP reads at most 16 digits.
            if (at >= 16) {
                return refuse(kBadRequest, "chunk size with more than 16 digits");
            }
            ++m_pos;
            continue;
        }
        if (at == 0) {
            return refuse(kBadRequest, "chunk-size line without a hexadecimal size");
        }
        const bool inExtension = !inDigits && line[digits] == ';';
        if (c == '\n' || c == '\r') {
            if (inExtension && !isChunkExtensions(line + digits, at - digits)) {
                return refuse(kBadRequest, "malformed chunk extension");
            }
            if (c == '\r') {
                if (m_pos + 1 == bytes.size()) {
                    return NeedMore;
                }
                if (bytes[m_pos + 1] != '\n') {
                    return refuse(kBadRequest, "carriage return without line feed in a chunk");
                }
                ++m_pos;
            }
            ++m_pos;
            unsigned long long size = 0;
            for (size_t i = 0; i < digits; ++i) {
                size = size * 16 +
                       static_cast<unsigned>(hexValue(static_cast<unsigned char>(line[i])));
            }
            if (size == 0) {
                m_lineStart = m_pos;
                m_trailerStart = m_pos;
                m_phase = Trailers;
                return NeedMore;
            }
            if (size > m_maxBody || m_chunkTotal + size > m_maxBody) {
                return refuse(kBodyTooLarge, "chunked body over max_body_bytes");
            }
            m_chunkTotal += size;
            m_chunkLeft = size;
            m_phase = ChunkData;
            return NeedMore;
        }
        if (inDigits ? c != ';' : !inExtension) {
            return refuse(kBadRequest, "malformed chunk-size line");
        }
        if ((c < 0x20 && c != '\t') || c == 0x7F) {
            return refuse(kBadRequest, "control byte in a chunk extension");
        }
        if (c >= 0x80) {
            return refuse(kBadRequest, "byte that is no ASCII in a chunk extension");
        }
        ++m_pos;
    }
    return NeedMore;
}

RequestScanner::Outcome RequestScanner::scanChunkData(const std::string& bytes) {
    // m_pos never lies beyond the received bytes, as the phases step only over bytes that are
    // there; otherwise this difference would wrap around.
    const unsigned long long available = bytes.size() - m_pos;
    // With 10 bytes left and 4 received, m_pos moves by 4, 6 remain, and the next call goes on
    // from there.
    const unsigned long long taken = std::min(available, m_chunkLeft);
    m_pos += static_cast<size_t>(taken);
    m_chunkLeft -= taken;
    if (m_chunkLeft > 0) {
        return NeedMore;
    }
    if (!m_chunked) {
        return complete(m_pos);  // a body of its Content-Length
    }
    m_phase = ChunkDataEnd;
    return NeedMore;
}

RequestScanner::Outcome RequestScanner::scanChunkDataEnd(const std::string& bytes) {
    if (m_pos >= bytes.size()) {
        return NeedMore;
    }
    // The line end after the data is not counted in the chunk's size. As with header lines, a bare
    // line feed is enough.
    if (bytes[m_pos] == '\r') {
        if (m_pos + 1 == bytes.size()) {
            return NeedMore;
        }
        if (bytes[m_pos + 1] != '\n') {
            return refuse(kBadRequest, "chunk data not followed by a line end");
        }
        ++m_pos;
    } else if (bytes[m_pos] != '\n') {
        return refuse(kBadRequest, "chunk data not followed by a line end");
    }
    ++m_pos;
    // scanChunkSize measures its line from here, so this must be set before the phase changes.
    m_lineStart = m_pos;
    m_phase = ChunkSize;
    return NeedMore;
}

RequestScanner::Outcome RequestScanner::scanJson(const std::string& bytes) {
    while (m_pos < bytes.size()) {
        if (m_pos - m_bodyStart >= m_maxBody) {
            // One byte over the limit, which the reader then refuses.
            return complete(m_pos + 1);
        }
        // Each byte may be fed only once, as m_json keeps its state between calls; hence m_pos
        // moves on with each Open.
        switch (m_json.feed(static_cast<unsigned char>(bytes[m_pos]))) {
            case JsonEndScanner::Open:
                ++m_pos;
                break;
            case JsonEndScanner::Ended:
                // A value ends with its last byte, a number only with the
                // byte after it; nothing after the end changes the body.
                return complete(m_json.lastByteInValue() ? m_pos + 1 : m_pos);
            case JsonEndScanner::Malformed:
                // Not a refusal: the body is framed up to and including the offending byte, so
                // that whoever parses it meets the error there.
                return complete(m_pos + 1);
        }
    }
    // A bare number such as "42" stays undecided until another byte comes or the input ends; in
    // the latter case RequestReader::pull frames whatever has arrived.
    return NeedMore;
}
