#include "service/session/Session.h"

#include "service/session/AnswerHead.h"
#include "service/session/CallRegistry.h"
#include "service/session/ErrorCodes.h"
#include "service/session/HeaderText.h"
#include "service/session/OriginPolicy.h"
#include "service/session/PlainReceive.h"
#include "service/session/SessionLink.h"

#include "mylib/DataLock.h"
#include "mylib/myFormat.h"
#include "mylib/myLogManager.h"

#include <stdsoap2.h>

#include <cstdio>
#include <cstring>

namespace {

using qir_code::kException;
using qir_code::kNoFuncname;
using qir_code::kNotAnObject;
const char* const kJsonContentType = "application/json; charset=utf-8";

using qir_code::kForeignOrigin;
using qir_code::kNoAccessToken;

// How much of a refused origin the log line keeps.
const size_t kLoggedOriginBytes = 256;

// Logs "total time cost : <ms> ms", the whole milliseconds written as a text
// stream writes a double (six significant digits), without a stream or a
// string of its own for the usual case.
void logTimeCost(long long ms) {
    if (ms >= 0 && ms < 1000000) {
        char line[48];
        const int n = std::snprintf(line, sizeof(line), "total time cost : %lld ms", ms);
        g_Log.Log(LLInfo, std::string_view(), std::string_view(line, static_cast<size_t>(n)));
        return;
    }
    LogLLInfoF("total time cost : " + mylib::format(std::string("%f"), static_cast<double>(ms)) +
               " ms");
}

// A fault's string and detail are cut to this many bytes in the fault text:
// gSOAP can make a whole request body the detail, and the text goes to the
// log, to standard error and into the answer.
const size_t kMaxFaultPart = 4096;

// The text, or its first kMaxFaultPart bytes (never cutting a UTF-8 sequence)
// with its full length noted.
std::string cutFaultPart(const char* text) {
    const size_t length = std::strlen(text);
    if (length <= kMaxFaultPart) {
        return std::string(text, length);
    }
    size_t cut = kMaxFaultPart;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) {
        --cut;
    }
    return std::string(text, cut) +
           mylib::format("... [cut: %d bytes in all]", static_cast<unsigned long long>(length));
}

// A request's "taskid" as its fault echoes it, without adding the member.
std::string taskidText(const value& request) {
    return request.has("taskid") ? static_cast<std::string>(request["taskid"]) : "null";
}

}  // namespace

int Session::collectSend(struct soap* ctx, const char* data, size_t n) {
    SessionLink::find(ctx)->answer.append(data, n);
    return SOAP_OK;
}

Session::Session(SessionHost& host, struct soap* c, const CallerHeaders* caller,
                 unsigned long long plainLength)
    : m_connection(c),
      m_host(&host),
      m_link(SessionLink::of(c)),
      m_caller(caller),
      m_plainLength(plainLength) {
    if (m_link != nullptr) {
        m_link->session = this;
    }
}

Session::~Session() {
    release();
}

void Session::active() {
    g_Log.Log(LLInfo, "", "Received request");

    // Logs the time spent on this request, release of the connection included.
    class YRX_MyLambda_1fwatch : public mylib::YRX_MyLambdaBase<void> {
    public:
        explicit YRX_MyLambda_1fwatch(Clock::time_point since) : start(since) {}
        ~YRX_MyLambda_1fwatch() { Exec(); }
        void Exec() override {
            const std::chrono::nanoseconds elapsed = Clock::now() - start;
            logTimeCost(elapsed.count() / 1000000);
        }

    private:
        Clock::time_point start;
    } watch(Clock::now());

    value request(m_connection);
    try {
        if (receive() == SOAP_OK && json_recv(m_connection, request) == SOAP_OK &&
            endPlainReceive(m_connection) == SOAP_OK) {
            if (prase(request)) {
                release();
                return;
            }
        }
        // HEAD and OPTIONS have had their answer, which ends the connection:
        // a success, not a fault.
        if (m_connection->error != SOAP_STOP) {
            // A refused caller has had its one log line, where it was refused.
            if (!qir_code::isCallerRefusal(m_connection->error)) {
                onSoapError(m_connection, m_cause);
            }
            sendfault(request);
        }
    } catch (...) {
    }
    release();
}

int Session::receive() {
    m_privateNetwork = false;
    m_extraHeaders.clear();
    const int rc =
        m_plainLength > 0 ? beginPlainReceive(m_connection, m_plainLength) : receiveHeaders();
    if (qir_code::isCallerRefusal(rc)) {
        refuseCaller(rc);
    } else if (rc != SOAP_STOP) {
        // Whatever becomes of the request, an admitted page may read its answer.
        m_extraHeaders = m_host->originPolicy().answerHeaders(admittedOrigin());
    }
    return rc;
}

int Session::receiveHeaders() {
    if (m_link == nullptr) {
        // Without it, gSOAP's hooks could not reach this session.
        return m_connection->error = SOAP_EOM;
    }
    // What the request line and headers set; a reused context still holds
    // the previous request's (pointers into memory that is gone). A request
    // that ends before its request line keeps status 0.
    m_connection->status = 0;
    m_connection->origin = nullptr;
    m_connection->bearer = nullptr;
    m_connection->cors_method = nullptr;
    m_connection->cors_header = nullptr;
    m_connection->fopt = answerBodyless;
    m_connection->fhead = answerBodyless;
    m_parseHeader = m_connection->fparsehdr;
    m_connection->fparsehdr = parseHeader;
    const int rc = soap_begin_recv(m_connection);
    m_connection->fparsehdr = m_parseHeader;
    m_connection->fopt = nullptr;
    m_connection->fhead = nullptr;
    // The library's own CORS headers, which allow every origin, are never
    // written (its header parse sets them).
    m_connection->cors_origin = nullptr;
    return rc;
}

const char* Session::admittedOrigin() const {
    if (m_caller == nullptr || !m_caller->judged || m_caller->verdict != 0 ||
        !m_caller->hasOrigin) {
        return nullptr;
    }
    return m_caller->origin.c_str();
}

void Session::refuseCaller(int code) {
    const char* why = m_caller != nullptr ? m_caller->why : "";
    const std::string peer =
        mylib::format("(peer %s:%d)", std::string(m_connection->host), m_connection->port);
    if (code == kForeignOrigin) {
        const std::string origin = m_caller != nullptr ? m_caller->origin : std::string();
        g_Log.Log(LLWarnings, "",
                  mylib::format("Refused a request %s %s %s", std::string(why),
                                escapeHeaderText(origin, kLoggedOriginBytes), peer));
        return;
    }
    // The origin has passed (the token is judged after it): its page may read
    // the refusal.
    const bool hasOrigin = m_caller != nullptr && m_caller->hasOrigin;
    m_extraHeaders =
        m_host->originPolicy().answerHeaders(hasOrigin ? m_caller->origin.c_str() : nullptr);
    m_extraHeaders.append(m_extraHeaders.empty() ? "" : "\r\n").append("WWW-Authenticate: Bearer");
    g_Log.Log(LLWarnings, "", mylib::format("Refused a request %s %s", std::string(why), peer));
}

int Session::answerBodyless(struct soap* ctx) {
    Session* self = SessionLink::find(ctx)->session;
    // The answer ends the connection, and says so; no CORS header of the library's.
    ctx->keep_alive = 0;
    ctx->cors_origin = nullptr;
    const char* origin = self->admittedOrigin();
    if (origin != nullptr && self->m_caller->preflight) {
        const std::string answer =
            self->m_host->originPolicy().preflightAnswer(origin, self->m_privateNetwork);
        ctx->fsend(ctx, answer.data(), answer.size());
        return SOAP_STOP;
    }
    // The empty answer gSOAP writes itself when no hook is set.
    self->m_extraHeaders = self->m_host->originPolicy().answerHeaders(origin);
    self->setExtraHeaders();
    soap_send_empty_response(ctx, 200);
    return SOAP_STOP;
}

int Session::parseHeader(struct soap* ctx, const char* key, const char* val) {
    Session* self = SessionLink::find(ctx)->session;
    if (soap_tag_cmp(key, "Access-Control-Request-Private-Network") == 0) {
        self->m_privateNetwork = val != nullptr && soap_tag_cmp(val, "true") == 0;
    }
    return self->m_parseHeader(ctx, key, val);
}

void Session::setExtraHeaders() {
    m_connection->http_extra_header = m_extraHeaders.empty() ? nullptr : m_extraHeaders.c_str();
}

bool Session::prase(value request) {
    if (!request.is_struct()) {
        m_connection->error = kNotAnObject;
        return false;
    }
    if (!request.has("funcname")) {
        m_connection->error = kNoFuncname;
        return false;
    }
    try {
        const std::string funcname = request["funcname"];
        if (funcname == "stopQIR" || funcname == "exitQIR") {
            if (!m_host->stopAllowed(m_connection)) {
                m_connection->error = qir_code::kStopRefused;
                return false;
            }
            m_host->requestStop();
            return true;
        }
        // The result lives in the connection's memory, so it is reclaimed with
        // the connection once the answer is sent.
        value result(m_connection);
        {
            const CallRegistry::Scope call(m_host->calls(), funcname, taskidText(request),
                                           peerText(m_connection));
            m_connection->error = m_host->dispatch(request, &result);
        }
        if (m_connection->error == qir_code::kNoWorkerInTime) {
            soap_set_receiver_error(m_connection, "no worker was free in time", nullptr,
                                    qir_code::kNoWorkerInTime);
        }
        if (m_connection->error == qir_code::kHostEnded ||
            m_connection->error == qir_code::kCallTimedOut) {
            // Which request the plug-in host lost, for the fault's log line.
            m_cause = mylib::format(
                "%s (funcname %s, taskid %s, peer %s)",
                std::string(m_connection->error == qir_code::kHostEnded
                                ? "the plug-in host ended while serving this request"
                                : "the plug-in call ran longer than plugin_call_timeout_seconds"),
                funcname, taskidText(request), peerText(m_connection));
        }
        if (m_connection->error == SOAP_OK) {
            if (sendResult(result) != SOAP_OK) {
                onSoapError(m_connection);
            }
        }
        return m_connection->error == SOAP_OK;
    } catch (const std::exception& e) {
        m_cause = e.what();
        m_connection->error = kException;
        return false;
    } catch (...) {
        m_connection->error = kException;
        return false;
    }
}

int Session::writeAnswer(int status, const value* body) {
    int (*const send)(struct soap*, const char*, size_t) = m_connection->fsend;
    int (*const response)(struct soap*, int, ULONG64) = m_connection->fresponse;
    if (m_link != nullptr) {
        m_link->answer.clear();
        m_connection->fsend = collectSend;
    }
    m_connection->fresponse = writeAnswerHead;
    m_connection->http_content = kJsonContentType;
    // One request per connection: the answer is the last thing on it.
    m_connection->keep_alive = 0;
    setExtraHeaders();
    int rc = soap_response(m_connection, status);
    if (rc == SOAP_OK && body != nullptr) {
        rc = json_send(m_connection, *body);
    }
    if (rc == SOAP_OK) {
        rc = soap_end_send(m_connection);
    }
    m_connection->fsend = send;
    m_connection->fresponse = response;
    if (m_link != nullptr) {
        std::string& answer = m_link->answer;
        if (rc == SOAP_OK && !answer.empty()) {
            rc = send(m_connection, answer.data(), answer.size());
            if (rc != SOAP_OK) {
                m_connection->error = rc;
            }
        }
        m_link->keepAnswerMemory();
    }
    return rc;
}

int Session::sendResult(value& v) {
    return writeAnswer(SOAP_FILE, &v) == SOAP_OK ? SOAP_OK : m_connection->error;
}

bool Session::send(value v) {
    return sendResult(v) == SOAP_OK;
}

int Session::sendfault(value request) {
    const int code = m_connection->error;
    value fault(m_connection);
    fault["taskid"] = static_cast<std::string>(request["taskid"]);
    fault["funcname"] = static_cast<std::string>(request["funcname"]);
    fault["code"] = code;
    fault["data"] = "";
    fault["msg"] = getSoapError(m_connection);
    if (qir_code::httpStatus(code) == 405) {
        m_extraHeaders.append(m_extraHeaders.empty() ? "" : "\r\n").append("Allow: POST, OPTIONS");
    }
    writeAnswer(qir_code::faultStatus(code), &fault);
    return soap_closesock(m_connection);
}

void Session::release() {
    if (m_connection == nullptr) {
        return;
    }
    struct soap* ctx = m_connection;
    m_connection = nullptr;
    // The context may outlive this session: nothing of it may point here.
    ctx->http_extra_header = nullptr;
    if (m_link != nullptr) {
        m_link->session = nullptr;
    }
    soap_closesock(ctx);
    // The context may serve another connection: this one's socket must be gone
    // even when gSOAP would keep it open for keep-alive.
    if (soap_valid_socket(ctx->socket)) {
        soap_force_closesock(ctx);
    }
    soap_destroy(ctx);
    if (ctx->clist == nullptr) {
        // Only the connection's memory goes now: the receive's id table and
        // blocks are freed by the context's next soap_begin_recv or by
        // soap_free, which saves soap_end a walk over the whole id table.
        soap_dealloc(ctx, nullptr);
    } else {
        soap_end(ctx);
    }
    // A large request's freed memory goes back to the system before the
    // context is reused.
    qir_json_trim(ctx);
    m_host->giveBack(ctx);
}

std::string getSoapError(struct soap* ctx) {
    const char** code = soap_faultcode(ctx);
    if (*code == nullptr) {
        soap_set_fault(ctx);
        code = soap_faultcode(ctx);
    }
    const char* subcode = ctx->version == 2 ? soap_fault_subcode(ctx) : nullptr;
    const char* reason = soap_fault_string(ctx);
    const char* detail = soap_fault_detail(ctx);
    return mylib::format("%s%d fault %s [%s]\n\"%s\"\nDetail: %s\n",
                         ctx->version ? "SOAP 1." : "Error ",
                         ctx->version ? static_cast<int>(ctx->version) : ctx->error,
                         *code ? *code : "", subcode ? subcode : "no subcode",
                         reason ? cutFaultPart(reason) : std::string("[no reason]"),
                         detail ? cutFaultPart(detail) : std::string("[no detail]"));
}

void onSoapError(struct soap* ctx, const std::string& cause) {
    const std::string text = cause.empty() ? getSoapError(ctx) : cause + "\n" + getSoapError(ctx);
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
    g_Log.Log(LLError, "", text);
}

std::string peerText(const struct soap* ctx) {
    return std::string(ctx->host) + ":" + std::to_string(ctx->port);
}
