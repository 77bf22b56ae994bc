// Built by the sdk-install test against an installed SDK with nothing but
// `pkg-config --cflags --libs qir-plugin`: loads the example plug-ins that were
// built out of tree against the same installed SDK and talks to them the way
// the service does. Prints "ok" and exits 0 when everything held.
#include <qir/plugin.h>

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <string>

namespace {

int g_failures = 0;

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "install probe: %s\n", what);
        ++g_failures;
    }
}

QIRMetaCall load(const char* path) {
    void* lib = dlopen(path, RTLD_LAZY);
    if (!lib) {
        std::fprintf(stderr, "install probe: %s\n", dlerror());
        return nullptr;
    }
    return reinterpret_cast<QIRMetaCall>(dlsym(lib, "metaCall"));
}

std::string json(const value& v) {
    std::ostringstream os;
    os << v;
    return os.str();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: install_probe libecho libsystem\n");
        return 2;
    }
    QIRMetaCall echo = load(argv[1]);
    QIRMetaCall sys = load(argv[2]);
    check(echo != nullptr && sys != nullptr, "plug-ins export metaCall");
    if (!echo || !sys)
        return 1;

    struct soap* ctx = soap_new1(SOAP_C_UTFSTRING);
    value request(ctx);
    std::istringstream in("{\"funcname\":\"echo\",\"taskid\":5,\"params\":[1,\"\\t\"]}");
    in >> request;
    check(!in.fail(), "request parsed");
    {
        value result;
        check(echo(request, &result) == QIR_HANDLED, "echo handles echo");
        check(json(result) == "{\"funcname\":\"echo\",\"taskid\":5,\"params\":[1,\"\\t\"]}",
              "echo answers with the request");
        value other(ctx);
        other["funcname"] = "getSystemInfo";
        value none;
        int rc = echo(other, &none);
        check(rc != QIR_HANDLED && rc != QIR_FAILED, "echo leaves other requests alone");

        value info;
        check(sys(other, &info) == QIR_HANDLED, "system handles getSystemInfo");
        check(info["hostname"].is_string() && info["os"].is_string(), "host name and system");
        check(static_cast<LONG64>(info["pid"]) == static_cast<LONG64>(getpid()), "process id");
        check(info["uptime"].is_int(), "uptime");
        rc = sys(request, &info);
        check(rc != QIR_HANDLED && rc != QIR_FAILED, "system leaves echo alone");
    }
    soap_destroy(ctx);
    soap_end(ctx);
    soap_free(ctx);
    if (g_failures)
        return 1;
    std::printf("ok\n");
    return 0;
}
