// Whose process is at the other end of a loopback connection.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "server/peer_account.hpp"

namespace wrenlet {
namespace {

constexpr std::uint32_t loopback = 0x7f000001;

// The connection table as the system gives it, with the account behind each process.
TEST(PeerAccount, TheRowOfThePeersEndNamesTheOwner) {
    const TcpEnd server{loopback, 5000};
    const TcpEnd client{loopback, 40000};
    const std::vector<TcpOwnerRow> rows = {
        {server, client, 10},                        // our own end of the connection
        {TcpEnd{loopback, 40001}, server, 30},       // another connection to us
        {client, TcpEnd{loopback, 5001}, 40},        // the same client port to another server
        {client, server, 20},                        // the peer's end
    };
    // 20 runs as us, 30 as another account, 40 may not be looked at (another account's way of
    // answering), 50 names no process.
    const auto accounts = [](std::uint32_t pid) {
        if (pid == 20) return PeerAccount::Owner::same;
        if (pid == 50) return PeerAccount::Owner::unknown;
        return PeerAccount::Owner::other;
    };
    struct Case {
        TcpEnd peer;
        PeerAccount::Owner owner;
        std::string who;
    };
    const std::vector<Case> cases = {
        {client, PeerAccount::Owner::same, ""},
        {TcpEnd{loopback, 40001}, PeerAccount::Owner::other, "process 30"},
        {TcpEnd{loopback, 40002}, PeerAccount::Owner::unknown, ""},  // no row: the system cannot tell
    };
    for (const auto& c : cases) {
        const auto found = owner_from_table(rows, server, c.peer, accounts);
        EXPECT_EQ(found.owner, c.owner) << c.peer.port;
        EXPECT_EQ(found.who, c.who) << c.peer.port;
    }
    // A process whose account cannot be read is not taken for ours; one that is gone is unknown.
    const std::vector<TcpOwnerRow> unreadable = {{client, server, 40}};
    EXPECT_EQ(owner_from_table(unreadable, server, client, accounts).owner, PeerAccount::Owner::other);
    const std::vector<TcpOwnerRow> gone = {{client, server, 50}};
    EXPECT_EQ(owner_from_table(gone, server, client, accounts).owner, PeerAccount::Owner::unknown);
}

TEST(PeerAccount, OurOwnConnectionIsOurs) {
    namespace asio = boost::asio;
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    asio::ip::tcp::socket client(io);
    client.connect(acceptor.local_endpoint());
    asio::ip::tcp::socket served = acceptor.accept();
    const auto account = peer_account(tcp_end(served.local_endpoint()), tcp_end(served.remote_endpoint()));
#if defined(_WIN32)
    EXPECT_NE(account.owner, PeerAccount::Owner::other);  // Wine may not list its sockets' owners
#else
    EXPECT_EQ(account.owner, PeerAccount::Owner::same);
#endif
    EXPECT_NE(listener_account(acceptor.local_endpoint().port()).owner, PeerAccount::Owner::other);
}

// A client that reset its connection before the look-up has no socket left to ask about: its
// owner is unknown, which the server refuses, never taken for ours.
TEST(PeerAccount, AClientGoneBeforeTheLookUpIsNotTakenForOurs) {
    namespace asio = boost::asio;
    asio::io_context io;
    for (const char* address : {"127.0.0.1", "::1"}) {
        boost::system::error_code ec;
        asio::ip::tcp::acceptor acceptor(io);
        const asio::ip::tcp::endpoint where(asio::ip::make_address(address), 0);
        acceptor.open(where.protocol(), ec);
        if (!ec) acceptor.bind(where, ec);
        if (!ec) acceptor.listen(8, ec);
        if (ec) continue;  // no IPv6 loopback here
        asio::ip::tcp::socket client(io);
        client.connect(acceptor.local_endpoint());
        asio::ip::tcp::socket served = acceptor.accept();
        const TcpEnd local = tcp_end(served.local_endpoint());
        const TcpEnd peer = tcp_end(served.remote_endpoint());
        EXPECT_EQ(peer.v6.has_value(), std::string(address) == "::1");
#if !defined(_WIN32)
        EXPECT_EQ(peer_account(local, peer).owner, PeerAccount::Owner::same) << address;
#endif
        client.set_option(asio::socket_base::linger(true, 0));
        client.close();
#if defined(_WIN32)
        EXPECT_NE(peer_account(local, peer).owner, PeerAccount::Owner::other) << address;  // Wine serves unknown
#else
        EXPECT_EQ(peer_account(local, peer).owner, PeerAccount::Owner::unknown) << address;
#endif
    }
}

}  // namespace
}  // namespace wrenlet
