// Both ends of one TCP connection on the loopback network: the client's
// socket and the socket the server accepted, each closed with the object.
// Header-only, like the listener it is made with.
#pragma once

#include "tests/support/LoopbackListener.h"
#include "tests/support/UniqueFd.h"

#include <sys/socket.h>

#include <stdexcept>

namespace qir_test {

struct LoopbackPair {
    UniqueFd client;
    UniqueFd server;
    // The client's address as the server's accept gave it.
    struct sockaddr_storage peer = {};
    socklen_t peerLength = sizeof(peer);

    // Connects through a listener of its own on 127.0.0.1, which is closed
    // again once the connection is accepted; acceptFlags as for accept4
    // (SOCK_NONBLOCK for a server socket as the service's gatherer holds it).
    // Throws std::runtime_error when either end cannot be made in time.
    explicit LoopbackPair(int acceptFlags = 0) {
        const LoopbackListener listener("127.0.0.1", 1);
        std::string error;
        client = listener.connect(kSocketTimeout, &error);
        if (!client.valid())
            throw std::runtime_error(error);
        server = listener.accept(kSocketTimeout, acceptFlags, &peer, &peerLength);
        if (!server.valid())
            throw std::runtime_error(socketError("accept on 127.0.0.1"));
    }
};

}  // namespace qir_test
