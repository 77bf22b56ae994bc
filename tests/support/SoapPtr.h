// A gSOAP context owned by one object: its deserialized data, its temporary
// memory and the context itself are freed when the object goes away. Only for
// tests that link gSOAP.
#pragma once

#include <stdsoap2.h>

#include <memory>

namespace qir_test {

struct SoapDeleter {
    void operator()(struct soap* s) const {
        soap_destroy(s);
        soap_end(s);
        soap_free(s);
    }
};
using SoapPtr = std::unique_ptr<struct soap, SoapDeleter>;

}  // namespace qir_test
