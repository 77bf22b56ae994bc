#include "service/SessionHost.h"

#include "service/OriginPolicy.h"

const OriginPolicy& SessionHost::originPolicy() const {
    static const OriginPolicy none;
    return none;
}
