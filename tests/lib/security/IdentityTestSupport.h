/*
 * Gives the identity tests a connected TCP pair within one process, and the socket path of the
 * MUNGE service they should use.
 */
#ifndef CV_TESTS_SECURITY_IDENTITYTESTSUPPORT_H
#define CV_TESTS_SECURITY_IDENTITYTESTSUPPORT_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>

#include "util/FileDesc.h"

// A connected pair of TCP sockets on the loopback address.
struct LoopbackTcpPair {
    // The port stays 0 in addr, so the kernel picks a free one and getsockname reads it back for
    // connect. One thread is enough: the listener's backlog completes the connection before accept
    // is called.
    LoopbackTcpPair() {
        int listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(listener, 1) != 0 ||
            getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            throw std::runtime_error("loopback listener");
        int c = socket(AF_INET, SOCK_STREAM, 0);
        if (c < 0 || connect(c, reinterpret_cast<sockaddr*>(&addr), len) != 0) throw std::runtime_error("connect");
        int s = accept(listener, nullptr, nullptr);
        close(listener);
        if (s < 0) throw std::runtime_error("accept");
        client = std::make_unique<FileDesc>(c);
        server = std::make_unique<FileDesc>(s);
    }
    std::unique_ptr<FileDesc> client, server;
};

// The MUNGE socket of the test service, or null when none is set.
inline const char* test_munge_socket() {
    const char* path = getenv("CORV_MUNGE_SOCKET");
    // A variable that is set but empty counts as not set.
    return path && *path ? path : nullptr;
}

#endif
