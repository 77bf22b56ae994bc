#include "service/session/SessionLink.h"

#include <stdsoap2.h>

#include <new>

namespace {

const char kLinkId[] = "qir-session-link";

// An answer buffer larger than this is not kept for the next answer.
const size_t kKeptAnswerBytes = 64 * 1024;

void deleteLink(struct soap*, struct soap_plugin* p) {
    delete static_cast<SessionLink*>(p->data);
}

int copyLink(struct soap*, struct soap_plugin* dst, struct soap_plugin*) {
    dst->data = new (std::nothrow) SessionLink;
    return dst->data != nullptr ? SOAP_OK : SOAP_EOM;
}

int createLink(struct soap*, struct soap_plugin* p, void*) {
    p->id = kLinkId;
    p->data = new (std::nothrow) SessionLink;
    p->fcopy = copyLink;
    p->fdelete = deleteLink;
    return p->data != nullptr ? SOAP_OK : SOAP_EOM;
}

}  // namespace

SessionLink* SessionLink::find(struct soap* ctx) {
    return static_cast<SessionLink*>(soap_lookup_plugin(ctx, kLinkId));
}

SessionLink* SessionLink::of(struct soap* ctx) {
    SessionLink* link = find(ctx);
    if (link == nullptr && soap_register_plugin_arg(ctx, createLink, nullptr) == SOAP_OK) {
        link = find(ctx);
    }
    return link;
}

void SessionLink::keepAnswerMemory() {
    if (answer.capacity() > kKeptAnswerBytes) {
        std::string().swap(answer);
    } else {
        answer.clear();
    }
}
