#include "Session.h"

#include "IOEngine.h"
#include "SDKManager.h"

#include "mylib/myLogManager.h"

#include <boost/chrono.hpp>
#include <stdsoap2.h>

namespace {

const int kException = -7001;
const int kNotAnObject = -7002;
const int kNoFuncname = -7007;
const char* const kJsonContentType = "application/json; charset=utf-8";

// gSOAP's send hook while an answer is assembled: the bytes are kept, so the
// headers and the stored body leave in one write instead of two.
int collectSend(struct soap* ctx, const char* data, size_t n) {
    static_cast<Session*>(ctx->user)->outBuffer.append(data, n);
    return SOAP_OK;
}

}  // namespace

boost::shared_ptr<Session> Session::create(IOEngine* engine, struct soap* connection) {
    return boost::shared_ptr<Session>(new Session(engine, connection));
}

Session::Session(IOEngine* e, struct soap* c) : connection(c), engine(e) {}

Session::~Session() {
    release();
}

void Session::active() {
    g_Log.Log(LLInfo, "", "Received request");

    // Logs the time spent on this request, release of the connection included.
    class YRX_MyLambda_1fwatch : public mylib::YRX_MyLambdaBase<void> {
    public:
        YRX_MyLambda_1fwatch() : start(boost::chrono::steady_clock::now()) {}
        ~YRX_MyLambda_1fwatch() { Exec(); }
        void Exec() override {
            const boost::chrono::nanoseconds elapsed = boost::chrono::steady_clock::now() - start;
            const long long ms = elapsed.count() / 1000000;
            LogLLInfoF("total time cost : %f ms", static_cast<double>(ms));
        }

    private:
        boost::chrono::steady_clock::time_point start;
    } watch;

    value request(connection);
    try {
        if (soap_begin_recv(connection) == SOAP_OK && json_recv(connection, request) == SOAP_OK &&
            soap_end_recv(connection) == SOAP_OK) {
            if (prase(request)) {
                release();
                return;
            }
        }
        onSoapError(connection);
        // HEAD and OPTIONS were answered by gSOAP itself; nothing may follow that answer.
        if (connection->error != SOAP_STOP) {
            sendfault(request);
        }
    } catch (...) {
    }
    release();
}

bool Session::prase(value request) {
    if (!request.is_struct()) {
        connection->error = kNotAnObject;
        return false;
    }
    if (!request.has("funcname")) {
        connection->error = kNoFuncname;
        return false;
    }
    try {
        const std::string funcname = request["funcname"];
        if (funcname == "stopQIR" || funcname == "exitQIR") {
            if (engine == nullptr || !engine->stopAllowed(connection)) {
                connection->error = 403;
                return false;
            }
            engine->requestStop();
            return true;
        }
        // The result lives in the connection's memory, so it is reclaimed with
        // the connection once the answer is sent.
        value result(connection);
        connection->error = g_sdkKManager.metaCall(request, &result);
        if (connection->error == SOAP_OK) {
            if (sendResult(result) != SOAP_OK) {
                onSoapError(connection);
            }
        }
        return connection->error == SOAP_OK;
    } catch (...) {
        connection->error = kException;
        return false;
    }
}

int Session::writeAnswer(int status, const value* body) {
    int (*const send)(struct soap*, const char*, size_t) = connection->fsend;
    outBuffer.clear();
    connection->user = this;
    connection->fsend = collectSend;
    connection->http_content = kJsonContentType;
    int rc = soap_response(connection, status);
    if (rc == SOAP_OK && body != nullptr) {
        rc = json_send(connection, *body);
    }
    if (rc == SOAP_OK) {
        rc = soap_end_send(connection);
    }
    connection->fsend = send;
    connection->user = nullptr;
    if (rc == SOAP_OK && !outBuffer.empty()) {
        rc = send(connection, outBuffer.data(), outBuffer.size());
        if (rc != SOAP_OK) {
            connection->error = rc;
        }
    }
    outBuffer.clear();
    return rc;
}

int Session::sendResult(value& v) {
    return writeAnswer(SOAP_FILE, &v) == SOAP_OK ? SOAP_OK : connection->error;
}

bool Session::send(value v) {
    return sendResult(v) == SOAP_OK;
}

int Session::sendfault(value request) {
    const int code = connection->error;
    value fault(connection);
    fault["taskid"] = static_cast<std::string>(request["taskid"]);
    fault["funcname"] = static_cast<std::string>(request["funcname"]);
    fault["code"] = code;
    fault["data"] = "";
    fault["msg"] = getSoapError(connection);
    connection->keep_alive = 0;
    writeAnswer(SOAP_FILE + code, &fault);
    return soap_closesock(connection);
}

bool Session::trylock(mylib::DataLock<boost::recursive_mutex>& holder) {
    if (!serveLock.try_lock()) {
        return false;
    }
    holder.adopt(serveLock);
    return true;
}

void Session::release() {
    if (connection == nullptr) {
        return;
    }
    struct soap* ctx = connection;
    connection = nullptr;
    soap_closesock(ctx);
    // The context may serve another connection: this one's socket must be gone
    // even when gSOAP would keep it open for keep-alive.
    if (soap_valid_socket(ctx->socket)) {
        soap_force_closesock(ctx);
    }
    soap_destroy(ctx);
    soap_end(ctx);
    // A large request's freed memory goes back to the system before the
    // context is reused.
    qir_json_trim(ctx);
    if (engine != nullptr) {
        engine->recycle(ctx);
        engine->onDisconnect(this);
    } else {
        soap_free(ctx);
    }
}
