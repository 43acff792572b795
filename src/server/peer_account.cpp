#include "server/peer_account.hpp"

namespace wrenlet {

PeerAccount owner_from_table(const std::vector<TcpOwnerRow>& rows, const TcpEnd& local, const TcpEnd& peer,
                             const std::function<std::optional<bool>(std::uint32_t pid)>& same_user) {
    for (const auto& row : rows) {
        if (!(row.local == peer && row.remote == local)) continue;
        const auto same = same_user(row.pid);
        if (same && *same) return PeerAccount{PeerAccount::Owner::same, ""};
        return PeerAccount{PeerAccount::Owner::other, "process " + std::to_string(row.pid)};
    }
    return PeerAccount{};
}

}  // namespace wrenlet
