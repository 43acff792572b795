// Linux: the kernel says which account owns a TCP socket, through the socket diagnostics of
// netlink (the query `ss -p` makes), or failing that through /proc/net/tcp.
#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>

#include "server/peer_account.hpp"
#include "util/fd_linux.hpp"

namespace wrenlet {
namespace {

struct DiagRequest {
    nlmsghdr header;
    inet_diag_req_v2 body;
};

// What the kernel found: the owners' uids of the sockets that matched (empty: none), or nothing
// when it could not be asked.
using Uids = std::optional<std::vector<uid_t>>;

// Asks for the socket `source` -> `target` (exact), or with `listeners` for every listening TCP
// socket (whose local port is then compared by the caller through `wanted_port`).
Uids ask_kernel(const TcpEnd& source, const TcpEnd& target, bool listeners, std::uint16_t wanted_port) {
    Fd socket_fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (socket_fd.get() < 0) return std::nullopt;
    // An answer that never comes must not hold the connection's thread.
    timeval limit{0, 200000};
    (void)::setsockopt(socket_fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);

    DiagRequest request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    request.header.nlmsg_flags = NLM_F_REQUEST | (listeners ? NLM_F_DUMP : 0);
    request.body.sdiag_family = AF_INET;
    request.body.sdiag_protocol = IPPROTO_TCP;
    request.body.idiag_states = listeners ? (1u << TCP_LISTEN) : ~0u;
    if (!listeners) {
        request.body.id.idiag_sport = htons(source.port);
        request.body.id.idiag_dport = htons(target.port);
        request.body.id.idiag_src[0] = htonl(source.address);
        request.body.id.idiag_dst[0] = htonl(target.address);
        request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
        request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    }
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(socket_fd.get(), &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
        return std::nullopt;
    }
    std::vector<uid_t> uids;
    alignas(nlmsghdr) std::array<char, 16384> buffer{};
    for (;;) {
        const ssize_t got = ::recv(socket_fd.get(), buffer.data(), buffer.size(), 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        int left = static_cast<int>(got);
        for (auto* message = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(message, left);
             message = NLMSG_NEXT(message, left)) {
            if (message->nlmsg_type == NLMSG_DONE) return uids;
            if (message->nlmsg_type == NLMSG_ERROR) {
                const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(message));
                // "No such socket" is an answer; anything else means the kernel could not tell.
                if (error->error == -ENOENT) return uids;
                return std::nullopt;
            }
            if (message->nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
            const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(message));
            if (listeners) {
                const std::uint32_t address = ntohl(found->id.idiag_src[0]);
                const bool ours = address == INADDR_LOOPBACK || address == INADDR_ANY;
                if (ntohs(found->id.idiag_sport) == wanted_port && ours) uids.push_back(found->idiag_uid);
            } else {
                uids.push_back(found->idiag_uid);
            }
        }
        if (!listeners) return uids;  // an exact query has one answer
    }
}

// /proc/net/tcp prints each address as the hexadecimal of its four bytes read in host order.
std::optional<TcpEnd> parse_proc_end(const std::string& text) {
    const auto colon = text.find(':');
    if (colon == std::string::npos) return std::nullopt;
    try {
        const auto raw = static_cast<std::uint32_t>(std::stoul(text.substr(0, colon), nullptr, 16));
        const auto port = static_cast<std::uint16_t>(std::stoul(text.substr(colon + 1), nullptr, 16));
        return TcpEnd{ntohl(raw), port};
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

Uids ask_proc(const TcpEnd& source, const TcpEnd& target, bool listeners, std::uint16_t wanted_port) {
    std::ifstream table("/proc/net/tcp");
    if (!table) return std::nullopt;
    std::string line;
    std::getline(table, line);  // the heading
    std::vector<uid_t> uids;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits;
        uid_t uid = 0;
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid)) continue;
        const auto here = parse_proc_end(local);
        const auto there = parse_proc_end(remote);
        if (!here || !there) continue;
        if (listeners) {
            const bool ours = here->address == INADDR_LOOPBACK || here->address == INADDR_ANY;
            if (state == "0A" && here->port == wanted_port && ours) uids.push_back(uid);
        } else if (*here == source && *there == target) {
            uids.push_back(uid);
        }
    }
    return uids;
}

PeerAccount judge(const Uids& uids) {
    if (!uids || uids->empty()) return PeerAccount{};
    for (const uid_t uid : *uids) {
        if (uid != ::geteuid()) return PeerAccount{PeerAccount::Owner::other, "uid " + std::to_string(uid)};
    }
    return PeerAccount{PeerAccount::Owner::same, ""};
}

}  // namespace

PeerAccount peer_account(const TcpEnd& local, const TcpEnd& peer) {
    // The client's socket: its own end is the peer, its other end ours.
    Uids uids = ask_kernel(peer, local, false, 0);
    if (!uids) uids = ask_proc(peer, local, false, 0);
    return judge(uids);
}

PeerAccount listener_account(std::uint16_t port) {
    Uids uids = ask_kernel({}, {}, true, port);
    if (!uids) uids = ask_proc({}, {}, true, port);
    return judge(uids);
}

}  // namespace wrenlet
