#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plays/pending_scrobble.hpp"

namespace wrenlet {

// How ListenBrainz is told of plays: one live play at the scrobble point, queued plays
// delivered later, or the play that has just started (never stored).
enum class ListenType { single, import, playing_now };

// ListenBrainz takes no listen before its predecessor's history begins (2002-10-01 UTC).
inline constexpr std::int64_t earliest_listened_at = 1033430400;

// What goes with every listen beside the play itself.
struct ListenContext {
    std::string client_version;             // this build's version
    std::optional<std::string> origin_url;  // the player page, when the extension sent it
};

// The music site's domain for `music_service`: the page's host when the address is an http(s)
// one, otherwise the player's usual host.
std::string music_service_of(const std::optional<std::string>& origin_url);

// The submit-listens body for `plays`, texts without U+0000. A playing_now body carries one
// play and no time.
std::string listens_payload(ListenType type, const std::vector<PendingScrobble>& plays,
                            const ListenContext& context);

// Why a play cannot go to ListenBrainz at all, or nullopt.
std::optional<std::string> unsendable_listen(const PendingScrobble& play);

}  // namespace wrenlet
