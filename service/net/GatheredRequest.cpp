#include "service/net/GatheredRequest.h"

#include <unistd.h>

GatheredRequest::GatheredRequest(int socket, const struct sockaddr_storage& peer,
                                 socklen_t peerLength)
    : m_socket(socket), m_peer(peer), m_peerLength(peerLength) {}

GatheredRequest::~GatheredRequest() {
    if (m_socket >= 0) {
        ::close(m_socket);
    }
}
