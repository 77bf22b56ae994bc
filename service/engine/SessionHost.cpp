#include "service/engine/SessionHost.h"

#include "service/engine/CallRegistry.h"
#include "service/engine/OriginPolicy.h"

const OriginPolicy& SessionHost::originPolicy() const {
    static const OriginPolicy none;
    return none;
}

CallRegistry& SessionHost::calls() {
    static CallRegistry unread;
    return unread;
}
