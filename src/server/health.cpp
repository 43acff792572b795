/*
 * Copies the connected flag and last-seen time under the presence lock, as a record for other
 * answers or as the GET /health body.
 */
#include "server/health.hpp"

namespace wrenlet {

boost::asio::awaitable<HealthResponse> current_health(const SharedState& state) {
    auto presence = co_await state.extension_presence->lock();
    co_return HealthResponse{presence->connected, presence->last_seen_at};
}

boost::asio::awaitable<HttpAnswer> handle_health(const SharedState& state) {
    HealthResponse health;
    {
        // The inner scope ends the guard first, so the JSON is built without holding presence.
        auto presence = co_await state.extension_presence->lock();
        health = HealthResponse{presence->connected, presence->last_seen_at};
    }
    co_return json_answer(to_json(health));
}

}  // namespace wrenlet
