#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace wrenlet {

// One end of a loopback TCP connection: over IPv4 the address as its four bytes in network
// order (as printed, 127.0.0.1 is {127, 0, 0, 1}) packed into a number, over IPv6 ([::1]) its
// sixteen bytes as sent; and the port.
struct TcpEnd {
    std::uint32_t address = 0;  // (a << 24) | (b << 16) | (c << 8) | d for a.b.c.d
    std::uint16_t port = 0;
    std::optional<std::array<std::uint8_t, 16>> v6{};  // set for an IPv6 end; `address` is then 0
    bool operator==(const TcpEnd&) const = default;
};

inline TcpEnd tcp_end(const boost::asio::ip::tcp::endpoint& endpoint) {
    if (endpoint.address().is_v6()) return TcpEnd{0, endpoint.port(), endpoint.address().to_v6().to_bytes()};
    return TcpEnd{endpoint.address().to_v4().to_uint(), endpoint.port()};
}

// Whose process holds the other end of a loopback connection. Only `same` is served: `unknown`
// (the connection was reset before it could be looked up, the system could not be asked, the
// owning process has ended) is refused like another account's.
struct PeerAccount {
    enum class Owner { same, other, unknown };
    Owner owner = Owner::unknown;
    std::string who;  // the other account as the log names it: "uid 65534", or a Windows SID
};

// The account of the process that connected from `peer` to our `local` end. Fast enough to ask
// once per connection (a kernel query).
PeerAccount peer_account(const TcpEnd& local, const TcpEnd& peer);

// The account of the process listening on 127.0.0.1:`port`, when one does.
PeerAccount listener_account(std::uint16_t port);

// One row of the system's table of TCP connections or listeners with the process that owns it.
struct TcpOwnerRow {
    TcpEnd local;
    TcpEnd remote;
    std::uint32_t pid = 0;
};

// The decision for a connection from `peer` to `local` read off such a table: the row whose
// local end is the peer and whose remote end is ours names the process, and `account_of(pid)`
// whose account that process runs as (`other` too when it may not be looked at, which is how
// a process of another account answers). Without a row the owner is unknown.
PeerAccount owner_from_table(const std::vector<TcpOwnerRow>& rows, const TcpEnd& local, const TcpEnd& peer,
                             const std::function<PeerAccount::Owner(std::uint32_t pid)>& account_of);

}  // namespace wrenlet
