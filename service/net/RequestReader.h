// Reads what a connection's socket has into its request, without blocking,
// and frames the request as soon as its scanner has decided. Used by the
// gathering loops and by a worker that reads the connection it accepted; each
// reader belongs to one thread (it holds that thread's read buffer).
#pragma once

#include <cstddef>

class GatheredRequest;
class RequestScanner;

class RequestReader {
public:
    // More: wait for the socket; Turn: more may be there, read again soon;
    // Done: the scanner has decided (the request is complete, or refused),
    // and the request is framed; Ended: the input ended, and what arrived is
    // framed from its first line on.
    enum Progress { More, Turn, Done, Ended };

    // `turnBytes`: bytes read from one connection per call before others get
    // their turn.
    explicit RequestReader(size_t turnBytes);
    RequestReader(const RequestReader&) = delete;
    RequestReader& operator=(const RequestReader&) = delete;

    // Reads what the socket has, up to one turn; answers an expectation of
    // 100-continue as gSOAP would.
    Progress pull(GatheredRequest& request, RequestScanner& scanner);

private:
    const size_t m_turnBytes;
    char m_scratch[64 * 1024];
};
