// Test plug-in: appends every message it receives, as one line of compact
// JSON, to the file named by the environment variable QIR_E2E_RECORD, and
// answers 1 (not handled) so that the dispatch goes on. For "init" it adds a
// line that says whether the two addresses it was given are the shared
// standard-output lock and the process's standard output.
#include <qir/plugin.h>
#include <qir/stdout_lock.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

namespace {

std::mutex g_mu;

void writeString(std::string& out, const char* s) {
    out += '"';
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(s); *p; ++p) {
        switch (*p) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                if (*p < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", *p);
                    out += buf;
                } else {
                    out += static_cast<char>(*p);
                }
        }
    }
    out += '"';
}

void writeValue(std::string& out, const value& v) {
    if (v.is_bool()) {
        out += v.is_true() ? "true" : "false";
    } else if (v.is_int()) {
        out += std::to_string(static_cast<long long>(static_cast<_int>(v)));
    } else if (v.is_double()) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%.17lG", static_cast<double>(v));
        out += buf;
    } else if (v.is_string()) {
        writeString(out, v);
    } else if (v.is_array()) {
        out += '[';
        for (int i = 0; i < v.size(); ++i) {
            if (i)
                out += ',';
            writeValue(out, v[i]);
        }
        out += ']';
    } else if (v.is_struct()) {
        out += '{';
        const _struct& s = v;
        bool first = true;
        for (_struct::const_iterator i = s.begin(); i != s.end(); ++i) {
            if (!first)
                out += ',';
            first = false;
            writeString(out, i.name());
            out += ':';
            writeValue(out, *i);
        }
        out += '}';
    } else {
        out += "null";
    }
}

void record(const std::string& line) {
    const char* path = std::getenv("QIR_E2E_RECORD");
    if (!path)
        return;
    std::lock_guard<std::mutex> lk(g_mu);
    int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    std::string text = line + "\n";
    ssize_t n = ::write(fd, text.data(), text.size());
    (void)n;
    ::close(fd);
}

}  // namespace

extern "C" int metaCall(value request, value* result) {
    const value& req = request;
    std::string line;
    writeValue(line, req);
    record(std::string(result ? "request " : "message ") + line);
    if (!result && req.is_struct() && std::string(req["funcname"]) == "init") {
        const value& params = req["params"];
        auto address = [&](const char* name) -> intptr_t {
            return params.has(name) && params[name].is_int()
                       ? static_cast<intptr_t>(static_cast<_int>(params[name]))
                       : 0;
        };
        bool lockOk = address("stdoutmutex") == reinterpret_cast<intptr_t>(mylib::getstdoutmutex());
        bool streamOk = address("stdout") == reinterpret_cast<intptr_t>(stdout) ||
                        address("stdout") == reinterpret_cast<intptr_t>(&stdout);
        record(std::string("check {\"stdoutmutex_is_shared_lock\":") + (lockOk ? "true" : "false") +
               ",\"stdout_is_stdout\":" + (streamOk ? "true" : "false") + "}");
    }
    return 1;
}
