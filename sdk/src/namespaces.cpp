// gSOAP looks up XML namespace prefixes in the global table `namespaces`. The
// service speaks JSON only, so the table holds nothing but its terminating
// entry; as a consequence no context ever takes a SOAP version. libgsoap++
// refers to the table by name, so the SDK's library exports it.
#include <stdsoap2.h>

__attribute__((visibility("default")))
SOAP_NMAC struct Namespace namespaces[] = {{nullptr, nullptr, nullptr, nullptr}};
