#include "server/health.hpp"

namespace wrenlet {

boost::asio::awaitable<HealthResponse> current_health(SharedState state) {
    auto presence = co_await state.extension_presence->lock();
    co_return HealthResponse{presence->connected, presence->last_seen_at};
}

boost::asio::awaitable<HttpAnswer> handle_health(SharedState state) {
    const HealthResponse health = co_await current_health(std::move(state));
    co_return json_answer(to_json(health));
}

}  // namespace wrenlet
