#include "service/session/PlainReceive.h"

#include <stdsoap2.h>

#include <ctime>

int beginPlainReceive(struct soap* ctx, unsigned long long contentLength) {
    // soap_begin_recv frees these and walks the id and pointer tables every
    // time. A context that only reads and writes JSON holds none of them; its
    // pointer table has entries only beside blocks (pblk), and its id table
    // only from reading XML ids and references, which the service never reads.
    if (ctx->nlist != nullptr || ctx->blist != nullptr || ctx->attributes != nullptr ||
        ctx->xlist != nullptr || ctx->pblk != nullptr) {
        soap_free_temp(ctx);
    }
    if (ctx->local_namespaces == nullptr) {
        soap_set_local_namespaces(ctx);
    }
    // What soap_begin_recv resets.
    ctx->error = SOAP_OK;
    ctx->recverror = SOAP_OK;
    ctx->version = 0;
    if ((ctx->imode & SOAP_IO) == SOAP_IO_CHUNK) {
        ctx->imode &= ~SOAP_IO;
        ctx->omode = (ctx->omode & ~SOAP_IO) | SOAP_IO_CHUNK;
    }
    ctx->imode &= ~(SOAP_ENC_DIME | SOAP_ENC_MIME | SOAP_ENC_ZLIB);
    ctx->mode = ctx->imode;
    if ((ctx->mode & SOAP_IO_KEEPALIVE) == 0) {
        ctx->keep_alive = 0;
    }
    if (ctx->keep_alive == 0) {
        ctx->buflen = 0;
        ctx->bufidx = 0;
    }
    ctx->null = 0;
    ctx->position = 0;
    ctx->mustUnderstand = 0;
    ctx->shaky = 0;
    ctx->ahead = 0;
    ctx->peeked = 0;
    ctx->level = 0;
    ctx->part = SOAP_BEGIN_RECV;
    ctx->count = 0;
    ctx->cdata = 0;
    ctx->endpoint[0] = '\0';
    ctx->path[0] = '\0';
    ctx->action = nullptr;
    ctx->fform = nullptr;
    ctx->header = nullptr;
    ctx->fault = nullptr;
    ctx->body = 1;
    ctx->dom = nullptr;
    ctx->dime.count = 0;
    ctx->dime.chunksize = 0;
    ctx->dime.buflen = 0;
    ctx->dime.list = nullptr;
    ctx->dime.first = nullptr;
    ctx->dime.last = nullptr;
    ctx->mime.list = nullptr;
    ctx->mime.first = nullptr;
    ctx->mime.last = nullptr;
    ctx->mime.boundary = nullptr;
    ctx->mime.start = nullptr;
    ctx->start = static_cast<ULONG64>(std::time(nullptr));
    // What its header parse sets for such a block. The endpoint and path,
    // which nothing on this path reads, stay empty; no header that would set
    // the others came (or the service does not use what it sets).
    ctx->bearer = nullptr;
    ctx->userid = nullptr;
    ctx->passwd = nullptr;
    ctx->authrealm = nullptr;
    ctx->proxy_from = nullptr;
    ctx->origin = nullptr;
    ctx->cors_origin = nullptr;
    ctx->cors_method = nullptr;
    ctx->cors_header = nullptr;
    ctx->http_content = nullptr;
    ctx->status = SOAP_POST;
    ctx->length = contentLength;
    return SOAP_OK;
}

int endPlainReceive(struct soap* ctx) {
    if ((ctx->mode & (SOAP_ENC_DIME | SOAP_ENC_MIME)) != 0 ||
        (ctx->mode & SOAP_IO) == SOAP_IO_CHUNK || ctx->xlist != nullptr || ctx->nlist != nullptr ||
        ctx->dime.first != nullptr || ctx->mime.first != nullptr) {
        return soap_end_recv(ctx);
    }
    ctx->part = SOAP_END;
    ctx->wsuid = nullptr;
    ctx->c14nexclude = nullptr;
    ctx->c14ninclude = nullptr;
    ctx->ffilterrecv = nullptr;
    ctx->dime.list = nullptr;
    ctx->dime.last = nullptr;
    ctx->mime.list = nullptr;
    ctx->mime.last = nullptr;
    ctx->mime.boundary = nullptr;
    if (ctx->fpreparefinalrecv != nullptr) {
        return ctx->error = ctx->fpreparefinalrecv(ctx);
    }
    return SOAP_OK;
}
