// The status line and headers of a successful answer, written as gSOAP's own
// HTTP response writer writes them for a server socket, without its formatted
// prints: the session installs writeAnswerHead as the context's fresponse hook
// while it writes an answer. Anything but a 200 answer of a plain (not DIME,
// MIME or chunked) body without CORS headers of the library's goes to gSOAP's
// writer, byte for byte as before.
//
// Called by gSOAP on the session's worker thread.
#pragma once

#include <stdsoap2.h>

int writeAnswerHead(struct soap* ctx, int status, ULONG64 count);
