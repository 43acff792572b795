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
#include <cstring>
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

void put_address(__be32 (&words)[4], const TcpEnd& end) {
    if (end.v6) {
        std::memcpy(words, end.v6->data(), sizeof words);
    } else {
        words[0] = htonl(end.address);
    }
}

Fd open_diag_socket() {
    Fd socket_fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (socket_fd.get() < 0) return socket_fd;
    // An answer that never comes must not hold the connection's thread.
    timeval limit{0, 200000};
    (void)::setsockopt(socket_fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    return socket_fd;
}

// The exact query's socket, one per thread (an event loop asks once per connection) and kept
// open: each question carries its own sequence number, so a late answer to an earlier one is
// never taken for this one's.
struct DiagSocket {
    Fd fd{-1};
    std::uint32_t sequence = 0;
};

// Asks for the socket `source` -> `target` (exact), or with `listeners` for every listening TCP
// socket (whose local port is then compared by the caller through `wanted_port`).
Uids ask_kernel(const TcpEnd& source, const TcpEnd& target, bool listeners, std::uint16_t wanted_port) {
    thread_local DiagSocket exact;
    Fd dump(-1);
    if (listeners) {
        dump = open_diag_socket();
    } else if (exact.fd.get() < 0) {
        exact.fd = open_diag_socket();
    }
    const int socket_fd = listeners ? dump.get() : exact.fd.get();
    if (socket_fd < 0) return std::nullopt;
    // Whatever goes wrong below, the kept socket is opened anew for the next question.
    struct DropOnFailure {
        bool keep = false;
        DiagSocket* kept;
        ~DropOnFailure() {
            if (!keep && kept) kept->fd = Fd(-1);
        }
    } drop{false, listeners ? nullptr : &exact};

    DiagRequest request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    request.header.nlmsg_flags = NLM_F_REQUEST | (listeners ? NLM_F_DUMP : 0);
    request.header.nlmsg_seq = listeners ? 1 : ++exact.sequence;
    request.body.sdiag_family = source.v6 ? AF_INET6 : AF_INET;
    request.body.sdiag_protocol = IPPROTO_TCP;
    request.body.idiag_states = listeners ? (1u << TCP_LISTEN) : ~0u;
    if (!listeners) {
        request.body.id.idiag_sport = htons(source.port);
        request.body.id.idiag_dport = htons(target.port);
        put_address(request.body.id.idiag_src, source);
        put_address(request.body.id.idiag_dst, target);
        request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
        request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    }
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(socket_fd, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
        return std::nullopt;
    }
    std::vector<uid_t> uids;
    // Not cleared: the kernel writes what is read. An exact answer is one small message.
    alignas(nlmsghdr) std::array<char, 16384> buffer;
    const std::size_t room = listeners ? buffer.size() : 4096;
    for (;;) {
        const ssize_t got = ::recv(socket_fd, buffer.data(), room, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        int left = static_cast<int>(got);
        bool answered = false;
        for (auto* message = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(message, left);
             message = NLMSG_NEXT(message, left)) {
            if (message->nlmsg_seq != request.header.nlmsg_seq) continue;  // a late answer to an earlier question
            answered = true;
            if (message->nlmsg_type == NLMSG_DONE) {
                drop.keep = true;
                return uids;
            }
            if (message->nlmsg_type == NLMSG_ERROR) {
                const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(message));
                // "No such socket" is an answer (the client is gone); anything else means the
                // kernel could not tell.
                if (error->error == -ENOENT) {
                    drop.keep = true;
                    return uids;
                }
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
        // An exact query has one answer.
        if (!listeners && answered) {
            drop.keep = true;
            return uids;
        }
    }
}

// /proc/net/tcp prints each address as the hexadecimal of its four bytes read in host order;
// /proc/net/tcp6 prints four such words.
std::optional<TcpEnd> parse_proc_end(const std::string& text) {
    const auto colon = text.find(':');
    if (colon == std::string::npos || (colon != 8 && colon != 32)) return std::nullopt;
    try {
        const auto port = static_cast<std::uint16_t>(std::stoul(text.substr(colon + 1), nullptr, 16));
        if (colon == 8) {
            const auto raw = static_cast<std::uint32_t>(std::stoul(text.substr(0, 8), nullptr, 16));
            return TcpEnd{ntohl(raw), port};
        }
        std::array<std::uint8_t, 16> bytes{};
        for (std::size_t word = 0; word < 4; ++word) {
            const auto raw = static_cast<std::uint32_t>(std::stoul(text.substr(word * 8, 8), nullptr, 16));
            std::memcpy(bytes.data() + word * 4, &raw, 4);
        }
        return TcpEnd{0, port, bytes};
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

Uids ask_proc(const TcpEnd& source, const TcpEnd& target, bool listeners, std::uint16_t wanted_port) {
    std::ifstream table(source.v6 ? "/proc/net/tcp6" : "/proc/net/tcp");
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

// No answer, and no socket (a client that reset its connection before the look-up), are both
// unknown: refused.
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
