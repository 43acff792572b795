// Windows: the TCP table names the process that owns each connection and listener; the
// process's token names its account, compared with ours.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <sddl.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "server/peer_account.hpp"
#include "util/handle_windows.hpp"
#include "util/log.hpp"

namespace wrenlet {
namespace {

// The table of TCP connections or listeners with their owning processes, over IPv4 or IPv6.
std::optional<std::vector<TcpOwnerRow>> tcp_table(TCP_TABLE_CLASS kind, bool v6) {
    std::vector<unsigned char> buffer(16384);
    for (int attempt = 0; attempt < 4; ++attempt) {
        auto size = static_cast<DWORD>(buffer.size());
        const DWORD got = GetExtendedTcpTable(buffer.data(), &size, FALSE, v6 ? AF_INET6 : AF_INET, kind, 0);
        if (got == ERROR_INSUFFICIENT_BUFFER) {
            buffer.resize(size + 4096);  // connections come and go between the two calls
            continue;
        }
        if (got != NO_ERROR) return std::nullopt;
        std::vector<TcpOwnerRow> rows;
        if (v6) {
            const auto* table = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(buffer.data());
            rows.reserve(table->dwNumEntries);
            const auto end_of = [](const UCHAR (&address)[16], DWORD port) {
                std::array<std::uint8_t, 16> bytes{};
                std::memcpy(bytes.data(), address, bytes.size());
                return TcpEnd{0, ntohs(static_cast<u_short>(port)), bytes};
            };
            for (DWORD i = 0; i < table->dwNumEntries; ++i) {
                const auto& row = table->table[i];
                rows.push_back(TcpOwnerRow{end_of(row.ucLocalAddr, row.dwLocalPort),
                                           end_of(row.ucRemoteAddr, row.dwRemotePort), row.dwOwningPid});
            }
            return rows;
        }
        const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buffer.data());
        rows.reserve(table->dwNumEntries);
        for (DWORD i = 0; i < table->dwNumEntries; ++i) {
            const auto& row = table->table[i];
            rows.push_back(TcpOwnerRow{
                TcpEnd{ntohl(row.dwLocalAddr), ntohs(static_cast<u_short>(row.dwLocalPort))},
                TcpEnd{ntohl(row.dwRemoteAddr), ntohs(static_cast<u_short>(row.dwRemotePort))}, row.dwOwningPid});
        }
        return rows;
    }
    return std::nullopt;
}

// Wine answers with its host's processes, which Windows calls cannot see: there a client's
// account is never known, and refusing them all would serve nobody. Real Windows always knows.
bool under_wine() {
    static const bool wine = [] {
        const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
        return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
    }();
    return wine;
}

// The token user's SID of a process, as bytes; nothing when it cannot be read (a process of
// another account cannot be opened by ours).
std::optional<std::vector<unsigned char>> process_user(HANDLE process) {
    HANDLE token_handle = nullptr;
    if (!OpenProcessToken(process, TOKEN_QUERY, &token_handle)) return std::nullopt;
    const Handle token(token_handle);
    DWORD size = 0;
    GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    if (size == 0) return std::nullopt;
    std::vector<unsigned char> buffer(size);
    if (!GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) return std::nullopt;
    const auto* user = reinterpret_cast<const TOKEN_USER*>(buffer.data());
    const DWORD length = GetLengthSid(user->User.Sid);
    const auto* bytes = static_cast<const unsigned char*>(user->User.Sid);
    return std::vector<unsigned char>(bytes, bytes + length);
}

PeerAccount::Owner account_of(std::uint32_t pid) {
    static const auto ours = process_user(GetCurrentProcess());
    if (pid == GetCurrentProcessId()) return PeerAccount::Owner::same;
    // The idle process's id, or one that names no process (it has ended, or the table comes
    // from Wine, which lists its host's processes): nobody can tell.
    if (pid == 0) return PeerAccount::Owner::unknown;
    HANDLE opened = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (!opened) {
        return GetLastError() == ERROR_ACCESS_DENIED ? PeerAccount::Owner::other : PeerAccount::Owner::unknown;
    }
    const Handle process(opened);
    const auto theirs = process_user(process.get());
    if (!theirs || !ours) return PeerAccount::Owner::other;  // opened, but its token is closed to us
    return *theirs == *ours ? PeerAccount::Owner::same : PeerAccount::Owner::other;
}

}  // namespace

PeerAccount peer_account(const TcpEnd& local, const TcpEnd& peer) {
    const auto rows = tcp_table(TCP_TABLE_OWNER_PID_CONNECTIONS, peer.v6.has_value());
    PeerAccount account = rows ? owner_from_table(*rows, local, peer, account_of) : PeerAccount{};
    if (account.owner == PeerAccount::Owner::unknown && under_wine()) {
        static std::once_flag told;
        std::call_once(told, [] {
            log::err("[SERVER] under Wine the accounts of loopback clients cannot be seen: connections whose "
                     "owner is unknown are served");
        });
        account.owner = PeerAccount::Owner::same;
    }
    return account;
}

PeerAccount listener_account(std::uint16_t port) {
    const auto rows = tcp_table(TCP_TABLE_OWNER_PID_LISTENER, false);
    if (!rows) return PeerAccount{};
    for (const auto& row : *rows) {
        if (row.local.port != port || (row.local.address != INADDR_LOOPBACK && row.local.address != INADDR_ANY)) {
            continue;
        }
        const PeerAccount::Owner owner = account_of(row.pid);
        return PeerAccount{owner, owner == PeerAccount::Owner::other ? "process " + std::to_string(row.pid) : ""};
    }
    return PeerAccount{};
}

}  // namespace wrenlet
