#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace kv::test {

// A TCP and a UDP socket holding the same port number.
struct TakenPort {
    int tcp = -1, udp = -1;
    std::uint16_t port = 0;
    TakenPort() {
        for (int attempt = 0; attempt < 20 && !port; ++attempt) {
            tcp = ::socket(AF_INET6, SOCK_STREAM, 0);
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            a.sin6_addr = in6addr_any;
            socklen_t len = sizeof a;
            if (::bind(tcp, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
                ::listen(tcp, 1) != 0 ||
                ::getsockname(tcp, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
                ::close(tcp);
                continue;
            }
            udp = ::socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in u{};
            u.sin_family = AF_INET;
            u.sin_port = a.sin6_port;
            if (::bind(udp, reinterpret_cast<sockaddr*>(&u), sizeof u) == 0) {
                port = ntohs(a.sin6_port);
            } else {
                ::close(tcp);
                ::close(udp);
            }
        }
    }
    // Only TCP stays taken: the server's TCP listener falls back, its QUIC listener does not.
    void releaseUdp() {
        if (udp >= 0) ::close(udp);
        udp = -1;
    }
    void release() {
        if (tcp >= 0) ::close(tcp);
        if (udp >= 0) ::close(udp);
        tcp = udp = -1;
    }
    ~TakenPort() { release(); }
};

}  // namespace kv::test
