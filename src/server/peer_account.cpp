/*
 * Scans the table in order and lets the first row that mirrors the connection decide, so
 * account_of runs at most once.
 */
#include "server/peer_account.hpp"

namespace wrenlet {

PeerAccount owner_from_table(const std::vector<TcpOwnerRow>& rows, const TcpEnd& local, const TcpEnd& peer,
                             const std::function<PeerAccount::Owner(std::uint32_t pid)>& account_of) {
    for (const auto& row : rows) {
        // With our end on port 8000 and the peer on 50000, row 50000 -> 8000 matches; our own row
        // 8000 -> 50000 does not.
        if (!(row.local == peer && row.remote == local)) continue;
        const PeerAccount::Owner owner = account_of(row.pid);
        return PeerAccount{owner, owner == PeerAccount::Owner::other ? "process " + std::to_string(row.pid) : ""};
    }
    return PeerAccount{};
}

}  // namespace wrenlet
