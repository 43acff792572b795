#include "server/track_popup.hpp"

#include <functional>

#include "popup/cover.hpp"
#include "popup/cover_cache.hpp"
#include "util/work_pool.hpp"

namespace wrenlet {
namespace {

// Two threads save covers; a flood of tracks with covers queues at most eight, and the rest
// are shown without a picture.
WorkPool& cover_pool() {
    static WorkPool* pool = new WorkPool(2, 8);  // never destroyed: its threads may be busy at exit
    return *pool;
}


}  // namespace

boost::asio::awaitable<void> request_track_popup(SharedState state, std::string artist, std::string track,
                                                 std::string cover_url, std::optional<std::string> label) {
    std::optional<std::string> image_path;
    if (!cover_url.empty()) {
        // One limit for the whole cover step, fetch and saving: a slow or huge cover costs the
        // popup its picture, never the API its answers.
        const auto deadline = std::chrono::steady_clock::now() + state.timings.cover_limit;
        std::string proxy = state.lastfm_api.proxy->get();  // named: GCC 12 and co_await temporaries
        std::string address = cover_url;
        auto bytes = co_await fetch_cover(*state.lastfm_api.client, std::move(address), state.timings.cover_limit,
                                          std::move(proxy));
        if (bytes) {
            // The window shows the same bytes later, without asking the cover's host again.
            if (cover_content_type(*bytes)) state.covers->keep(cover_url, *bytes);
            // The job is built here and moved into the call: GCC 12 destroys the temporaries of
            // a co_await expression twice, which only a moved-from object survives.
            // Saved only: the popup decodes it once, after its window is on screen, for its
            // picture and its panel's colour.
            std::function<std::optional<std::string>()> job = [bytes = std::move(*bytes), clock = state.clock] {
                std::optional<std::string> path;
                if (auto saved = save_cover_temp(bytes, *clock)) path = std::move(*saved);
                return path;
            };
            auto work = co_await cover_pool().run<std::optional<std::string>>(std::move(job), deadline);
            if (work) image_path = std::move(*work);
        }
    }
    PopupRequest request = track_popup_request(std::move(artist), std::move(track), std::move(image_path), std::nullopt);
    if (label) request.source_label = std::move(*label);
    state.popup_launcher(std::move(request));
}

}  // namespace wrenlet
