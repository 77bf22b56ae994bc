#include "service/session/SessionHost.h"

#include "service/session/CallRegistry.h"
#include "service/session/OriginPolicy.h"

const OriginPolicy& SessionHost::originPolicy() const {
    static const OriginPolicy none;
    return none;
}

CallRegistry& SessionHost::calls() {
    static CallRegistry unread;
    return unread;
}
