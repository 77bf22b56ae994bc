/*
 * Takes over a connection's socket at construction and gives it to closeDescriptor at destruction,
 * -1 once released.
 */
#include "service/net/GatheredRequest.h"

#include "mylib/port.h"

GatheredRequest::GatheredRequest(int socket, const struct sockaddr_storage& peer,
                                 socklen_t peerLength)
    : m_socket(socket), m_peer(peer), m_peerLength(peerLength) {}

GatheredRequest::~GatheredRequest() {
    mylib::port::closeDescriptor(m_socket);
}
