// The receive of a request whose body is read alone: a POST whose header block
// the request scanner has read and found to hold nothing gSOAP's header parse
// would act on but the body's length (RequestScanner::plainBody). Its context
// is given the body's bytes only, and these take the place of gSOAP's
// soap_begin_recv and soap_end_recv, without their per-request walks over the
// XML id and pointer tables, which a JSON request never fills.
//
// Called by the session on its worker thread, on the context it owns.
#pragma once

struct soap;

// Leaves the context as soap_begin_recv leaves it after parsing such a header
// block with a Content-Length of contentLength (> 0), ready for json_recv to
// read the body; SOAP_OK. Temporary XML state a context still holds (which only
// XML reading or writing leaves) is freed as gSOAP would.
int beginPlainReceive(struct soap* ctx, unsigned long long contentLength);

// soap_end_recv for a plain body (no DIME or MIME parts, not chunked, no XML
// namespaces or attachment references): the same steps without its walk over
// the whole id table. Any other body goes through soap_end_recv. gSOAP's
// error code.
int endPlainReceive(struct soap* ctx);
