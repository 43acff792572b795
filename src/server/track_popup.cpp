#include "server/track_popup.hpp"

#include "ui/cover.hpp"

namespace wrenlet {

boost::asio::awaitable<void> request_track_popup(SharedState state, std::string artist, std::string track,
                                                 std::string cover_url) {
    std::optional<std::string> image_path;
    std::optional<Rgb> accent;
    if (!cover_url.empty()) {
        auto bytes = co_await fetch_cover(*state.lastfm_api.client, std::move(cover_url), state.timings.cover_limit);
        if (bytes) {
            accent = cover_accent(*bytes);
            if (auto saved = save_cover_temp(*bytes, *state.clock)) image_path = std::move(*saved);
        }
    }
    state.popup_launcher(track_popup_request(std::move(artist), std::move(track), std::move(image_path), accent));
}

}  // namespace wrenlet
