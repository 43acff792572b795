#include "server/extension_presence.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "i18n/translate.hpp"
#include "server/health.hpp"
#include "util/async_sleep.hpp"
#include "util/guarded_cycle.hpp"
#include "util/log.hpp"
#include "util/saturating.hpp"

namespace wrenlet {
namespace {

template <class T>
std::string some(const std::optional<T>& value) {
    return value ? fmt::format("Some({})", *value) : std::string("None");
}

PopupRequest extension_missing_popup() {
    return status_popup_request(StatusKind::ExtensionMissing, i18n::tr("Browser extension not connected"),
                                i18n::tr("Start extension to show track popups"));
}

}  // namespace

boost::asio::awaitable<HttpAnswer> handle_extension_ping(SharedState state, ExtensionPingRequest body) {
    const bool popup_only = body.popup_only.value_or(false);
    log::out(fmt::format(
        "[EXTENSION_PING] client='{}' version='{}' schema={} sent_at={} yandex_tab_open={} metadata_active={} "
        "reload_likely_needed={} popup_only={} delivery_owner='{}'",
        body.client_name.value_or(""), body.client_version.value_or(""), some(body.schema_version),
        some(body.sent_at), some(body.yandex_tab_open), some(body.metadata_active), some(body.reload_likely_needed),
        popup_only, body.delivery_owner.value_or("legacy")));

    co_await mark_extension_seen(state, "ping");

    bool newly_popup_only = false;
    bool show_reload_popup = false;
    {
        auto presence = co_await state.extension_presence->lock();
        newly_popup_only = popup_only && !presence->popup_only;
        presence->popup_only = popup_only;
        presence->yandex_tab_open = body.yandex_tab_open.value_or(false);
        presence->metadata_active = body.metadata_active.value_or(false);
        presence->reload_likely_needed = body.reload_likely_needed.value_or(false);
        if (!presence->reload_likely_needed) {
            presence->reload_prompted = false;
        } else if (!presence->reload_prompted) {
            presence->reload_prompted = true;
            show_reload_popup = true;
        }
    }
    if (newly_popup_only) {
        {
            auto tracker = co_await state.scrobble_tracker->lock();
            *tracker = ScrobbleTracker{};
        }
        if (state.live_track) state.live_track(std::nullopt);  // the extension's own plays are its to love
        log::out("[EXTENSION] popup-only mode enabled; companion scrobbling disabled");
    }
    if (show_reload_popup) {
        log::out("[EXTENSION] reload popup requested");
        state.popup_launcher(
            status_popup_request(StatusKind::Reload, "Yandex Music", i18n::tr("Reload tab to restore track popups")));
    }
    const HealthResponse health = co_await current_health(state);
    co_return json_answer(to_json(PingResponse{health}));
}

// The boot clock running this far ahead of the steady one between two checks means the machine
// slept (a check is due every two seconds; scheduling jitter stays far below this).
constexpr std::int64_t slept_threshold_ms = 5000;

CheckGap classify_check_gap(std::int64_t steady_gap_ms, std::int64_t boot_gap_ms, std::int64_t pause_gap_ms) {
    if (saturating_sub(boot_gap_ms, steady_gap_ms) >= slept_threshold_ms) return CheckGap::slept;
    // A laptop in Modern Standby keeps both clocks running while the program is not scheduled:
    // a gap far longer than the check period, on either clock, is such a stop.
    if (std::max(steady_gap_ms, boot_gap_ms) >= pause_gap_ms) return CheckGap::stopped;
    return CheckGap::none;
}

namespace {

boost::asio::awaitable<void> heartbeat_check(SharedState& state) {
    // Silence is measured on the steady clock: a wall clock stepped by a time sync is no
    // silence, and the time the machine slept does not count. After a wake-up the browser and
    // the network need a moment too: the extension gets one whole timeout to ping again before
    // it is judged gone, so a laptop that wakes does not hear "not connected", then "connected".
    const std::int64_t now = state.clock->steady_millis();
    const std::int64_t boot = state.clock->boot_millis();
    constexpr std::int64_t timeout_ms = heartbeat_timeout_seconds * 1000;
    bool timed_out = false, woke = false;
    std::optional<std::int64_t> paused_ms;
    {
        auto presence = co_await state.extension_presence->lock();
        if (presence->checked_steady_ms && presence->checked_boot_ms) {
            const std::int64_t steady_gap = saturating_sub(now, *presence->checked_steady_ms);
            const std::int64_t boot_gap = saturating_sub(boot, *presence->checked_boot_ms);
            const CheckGap gap = classify_check_gap(steady_gap, boot_gap, state.timings.pause_gap.count());
            if (gap != CheckGap::none) {
                presence->grace_until_steady_ms = now + timeout_ms;
                woke = presence->connected;
                if (gap == CheckGap::stopped) paused_ms = std::max(steady_gap, boot_gap);
            }
        }
        presence->checked_steady_ms = now;
        presence->checked_boot_ms = boot;
        const bool in_grace = presence->grace_until_steady_ms && now < *presence->grace_until_steady_ms;
        if (presence->connected && !in_grace &&
            (!presence->last_seen_steady_ms || saturating_sub(now, *presence->last_seen_steady_ms) >= timeout_ms)) {
            presence->connected = false;
            presence->changed_at = state.clock->unix_seconds();
            presence->reload_prompted = false;
            timed_out = true;
        }
    }
    if (woke && paused_ms) {
        log::out(fmt::format("[EXTENSION] the program was stopped for {} s; waiting {} s for a heartbeat",
                             *paused_ms / 1000, heartbeat_timeout_seconds));
    } else if (woke) {
        log::out(fmt::format("[EXTENSION] the machine slept; waiting {} s for a heartbeat", heartbeat_timeout_seconds));
    }
    if (timed_out) {
        log::out("[EXTENSION] heartbeat timed out");
        state.popup_launcher(extension_missing_popup());
        state.status_notifier(false);
        if (state.live_track) state.live_track(std::nullopt);  // nothing plays that anyone could love
    }
}

boost::asio::awaitable<void> startup_check(SharedState& state) {
    bool connected = false;
    {
        auto presence = co_await state.extension_presence->lock();
        connected = presence->connected;
    }
    if (!connected) {
        log::out("[EXTENSION] startup popup requested");
        state.popup_launcher(extension_missing_popup());
    }
}

}  // namespace

boost::asio::awaitable<void> heartbeat_watchdog(SharedState state) {
    for (;;) {
        co_await async_sleep_on_grid(state.timings.heartbeat_check);
        co_await guarded_cycle("[EXTENSION] heartbeat check", heartbeat_check(state));
    }
}

boost::asio::awaitable<void> startup_popup_check(SharedState state) {
    co_await async_sleep(state.timings.startup_check);
    co_await guarded_cycle("[EXTENSION] startup check", startup_check(state));
}

}  // namespace wrenlet
