#include "server/routes.hpp"

#include "server/health.hpp"

namespace wrenlet {

std::vector<Route> all_routes() {
    std::vector<Route> routes;
    routes.push_back({Method::Get, "/health", false,
                      [](SharedState state, std::string) { return handle_health(std::move(state)); }});
    return routes;
}

}  // namespace wrenlet
