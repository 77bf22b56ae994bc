// One accepted connection: reads its single HTTP/JSON request, dispatches it to
// the plug-ins and writes the answer or a JSON fault object, then closes.
//
// Owns the connection's gSOAP context from construction until release, which
// hands it back to the host. A session lives on the
// one worker thread that serves it and takes no locks; what it shares (the
// plug-ins, the stop policy) it reaches through its host.
#pragma once

#include <qir/plugin.h>

#include "service/session/SessionHost.h"
#include "service/net/CallerCheck.h"

#include <chrono>

#include <string>

struct soap;
class SessionLink;

class Session {
public:
    typedef std::chrono::steady_clock Clock;

    // host: who handed over the connection and takes it back; it dispatches
    // the request and outlives the session. caller: the verdict on the sender
    // that the request's scanner reached (see CallerCheck), which the session
    // obeys; null when no scanner judged it (no CORS headers are written then,
    // and no preflight is answered). Must outlive the session. plainLength:
    // when not 0, the connection's input is the body alone, of this length,
    // of a request whose header block the scanner found plain (see
    // PlainReceive.h); else it is the whole request, which gSOAP parses.
    Session(SessionHost& host, struct soap* connection, const CallerHeaders* caller = nullptr,
            unsigned long long plainLength = 0);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Serves the one request of the connection, on the calling thread.
    void active();
    // Closes the connection and gives its context back to the host.
    void release();
    // Checks and dispatches a request; true when nothing more is to be sent.
    bool prase(value request);
    // Writes the fault object for the context's error; result of closing the socket.
    int sendfault(value request);
    // Writes v as a successful answer; true when it was written.
    bool send(value v);

private:
    // gSOAP's send hook while an answer is assembled: the bytes are kept, so
    // the headers and the stored body leave in one write instead of two.
    static int collectSend(struct soap* ctx, const char* data, size_t n);

    struct soap* m_connection;
    SessionHost* m_host;
    // How gSOAP's hooks find this session; null when it could not be made.
    SessionLink* m_link;

    // Begins the receive (the plain body's, or soap_begin_recv); gSOAP's
    // result or the refusal's code. Sets the CORS headers of the answers to
    // an admitted caller.
    int receive();
    // soap_begin_recv with the session's hooks set.
    int receiveHeaders();
    // A caller refused by the verdict: its log line, and the headers of its
    // fault answer.
    void refuseCaller(int code);
    // The Origin of a caller the verdict admitted; null without one.
    const char* admittedOrigin() const;
    // gSOAP's hooks while the headers are read, on the session's thread: HEAD
    // and OPTIONS, which gSOAP would otherwise answer before any check, and
    // each header line (for what gSOAP does not keep).
    static int answerBodyless(struct soap* ctx);
    static int parseHeader(struct soap* ctx, const char* key, const char* val);

    // Hands m_extraHeaders to gSOAP for the answer it writes next.
    void setExtraHeaders();
    // Writes a 200 answer carrying v; gSOAP's error code, 0 on success.
    int sendResult(value& v);
    // Starts an answer with the status, writes body (if any) and ends it, sending
    // status line, headers and body with one write; gSOAP's error code.
    int writeAnswer(int status, const value* body);

    // Header lines every answer of this request carries (CORS), or empty.
    std::string m_extraHeaders;
    // What an exception in the dispatch said; it leads the fault's log line.
    std::string m_cause;
    const CallerHeaders* m_caller;
    // The plain body's length, or 0 when gSOAP reads the header block.
    unsigned long long m_plainLength;
    // The preflight asked for access to a private network.
    bool m_privateNetwork = false;
    int (*m_parseHeader)(struct soap*, const char*, const char*) = nullptr;
};

// The fault text of a context: "Error <n> fault <code> [<subcode>]" and so on.
std::string getSoapError(struct soap* ctx);
// The peer of a connection's context as the service's lines name it, "IP:PORT".
std::string peerText(const struct soap* ctx);
// Writes getSoapError of the context to standard error and to the log, as
// one LLError line; a cause (an exception's text) leads it on a line of its own.
void onSoapError(struct soap* ctx, const std::string& cause = std::string());
