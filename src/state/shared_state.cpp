/*
 * Assembles the state shared across the program and holds the helpers that time a play and track
 * the extension's presence. make_shared_state moves the parts in, gives both row reporters their
 * first values and ties each store's listeners to its row, the popups and the play history.
 * start_timing stores a base from which played_seconds later counts, so it has to run first for
 * each play.
 */
#include "state/shared_state.hpp"

#include <random>

#include "util/log.hpp"
#include "util/saturating.hpp"
#include "util/text.hpp"

namespace wrenlet {

SharedState make_shared_state(const LastfmConfig& config, PopupLauncher launcher,
                              ExtensionStatusNotifier notifier, StateParts parts) {
    const LastfmConfig normalized = normalize_lastfm_config(config);
    std::optional<std::string> session_key;
    LastfmStatus status;
    // A key of nothing but whitespace counts as none. With a key the link starts out as connected
    // before any request has been made. The clock is read here through parts, which gives it up
    // further down.
    if (std::string key = text::trim(normalized.session_key); !key.empty()) {
        session_key = std::move(key);
        status.last_ok_at = parts.clock->unix_seconds();
        status.connected = true;
    }
    // Noted now because session_key itself is moved into the state before the row needs the
    // answer.
    const bool key_held = session_key.has_value();
    SharedState state;
    state.lastfm_api = std::move(parts.lastfm_api);
    // Without a store of its own the state uses the program's one store, so every user of
    // the file shares its sequence lock.
    state.pending_store = parts.pending_store
                              ? std::move(parts.pending_store)
                              : std::shared_ptr<PendingStore>(std::shared_ptr<PendingStore>(), &default_pending_store());
    state.lastfm_config = std::make_shared<Guarded<LastfmConfig>>(normalized);
    state.session_key = std::make_shared<Guarded<std::optional<std::string>>>(std::move(session_key));
    state.scrobble_tracker = std::make_shared<Guarded<ScrobbleTracker>>();
    state.extension_presence = std::make_shared<Guarded<ExtensionPresence>>();
    state.lastfm_status = std::make_shared<Guarded<LastfmStatus>>(std::move(status));
    state.popup_launcher = std::move(launcher);
    state.status_notifier = std::move(notifier);
    state.clock = std::move(parts.clock);
    state.timings = parts.timings;
    state.credentials_pending->store(parts.credentials_pending);
    // The default jitter lies in [0, 1). Each thread seeds and keeps its own generator, so
    // concurrent calls need no lock.
    state.jitter = parts.jitter ? std::move(parts.jitter) : [] {
        thread_local std::mt19937 random{std::random_device{}()};
        return std::uniform_real_distribution<double>(0.0, 1.0)(random);
    };
    state.lastfm_row = std::make_shared<LastfmRowReporter>(std::move(parts.lastfm_row_notifier));
    state.live_track = std::move(parts.live_track_notifier);
    if (parts.send_gate) state.send_gate = std::move(parts.send_gate);
    if (parts.history) state.history = std::move(parts.history);
    state.scrobble_point->store(parts.scrobble_point);
    state.lastfm_enabled->store(parts.scrobble_to_lastfm);
    // This is the first setter called, and it already sends a report. Coming first, it keeps a
    // switched-off Last.fm from being announced with the row's default of shown.
    state.lastfm_row->set_shown(parts.scrobble_to_lastfm);
    report_lastfm_account(state, normalized);
    state.lastfm_row->set_session_key(key_held);
    state.lastfm_row->set_link_up(key_held);
    // The listener holds its own reference to the reporter, so it stays usable in a store that
    // outlives this state, as the program-wide one can.
    state.pending_store->set_count_listener([row = state.lastfm_row](std::size_t plays) { row->set_waiting(plays); });
    state.pending_store->refused().set_count_listener(
        [row = state.lastfm_row](std::size_t plays) { row->set_refused(plays); });
    // A full disk or a full queue: said once on standard error and in a popup.
    state.pending_store->set_notice_listener([launcher = state.popup_launcher](const StoreNotice& notice) {
        log::err("[PENDING_SCROBBLES] " + notice.logged);
        launcher(status_popup_request(StatusKind::Error, "Last.fm", notice.shown));
    });

    ListenbrainzHandles& listenbrainz = state.listenbrainz;
    // Client and proxy are taken from state.lastfm_api because parts.lastfm_api has been moved
    // from by now.
    listenbrainz.api = ListenbrainzApi{state.lastfm_api.client, std::move(parts.listenbrainz_api_root),
                                       state.lastfm_api.proxy};
    // The fallback pointer is built on an empty owner: it points at the program-wide store but
    // never deletes it.
    listenbrainz.store = parts.listen_store ? std::move(parts.listen_store)
                                            : std::shared_ptr<PendingStore>(std::shared_ptr<PendingStore>(),
                                                                            &default_listen_store());
    listenbrainz.row = std::make_shared<ListenbrainzRowReporter>(std::move(parts.listenbrainz_row_notifier));
    // Status, enabled flag and row all derive from this one trimmed value, so they agree: a token
    // of only whitespace leaves the target off and its line hidden.
    const std::string token = text::trim(parts.listenbrainz_token);
    listenbrainz.status = std::make_shared<Guarded<ListenbrainzStatus>>(make_listenbrainz_status(token));
    listenbrainz.enabled->store(!token.empty());
    listenbrainz.row->set_link(!token.empty(), ListenbrainzRow::Link::not_connected, "");
    listenbrainz.store->set_count_listener(
        [row = listenbrainz.row](std::size_t listens) { row->set_waiting(listens); });
    listenbrainz.store->refused().set_count_listener(
        [row = listenbrainz.row](std::size_t listens) { row->set_refused(listens); });
    listenbrainz.store->set_notice_listener([launcher = state.popup_launcher](const StoreNotice& notice) {
        log::err("[PENDING_LISTENS] " + notice.logged);
        launcher(status_popup_request(StatusKind::Error, "ListenBrainz", notice.shown));
    });
    // Every play that enters a queue is waiting there, whichever path it came by.
    for (PendingStore* store : {state.pending_store.get(), listenbrainz.store.get()}) {
        // History and target are copied into the listener now, so the history has to be settled
        // before this loop; replacing state.history later would not redirect these calls.
        store->set_queued_listener([history = state.history, target = store->names().target](const PendingScrobble& play) {
            history->set_fate(target, play, PlayFate::waiting);
        });
        store->set_expired_listener([history = state.history, target = store->names().target](const PendingScrobble& play) {
            history->set_fate(target, play, PlayFate::too_old);
        });
    }
    return state;
}

// The wall clock is read only once, here, so setting it later does not disturb a running play.
// With started_at 1000 and the wall clock at 1,012,500 ms, 12,500 ms have already been played; the
// steady clock counts on from there.
void start_timing(ScrobbleTracker& tracker, const Clock& clock, std::int64_t started_at) {
    tracker.started_at = started_at;
    tracker.played_when_learned_ms = saturating_sub(clock.unix_millis(), saturating_mul_1000(started_at));
    tracker.learned_at_steady_ms = clock.steady_millis();
}

std::int64_t played_seconds(const ScrobbleTracker& tracker, const Clock& clock) {
    const std::int64_t since = saturating_sub(clock.steady_millis(), tracker.learned_at_steady_ms);
    const std::int64_t played = saturating_add(tracker.played_when_learned_ms, since);
    // Rounds down below zero too, where plain division would round towards zero: -1 ms and -1000
    // ms give -1, -1001 ms gives -2. Negative values arise when the start lies ahead of the wall
    // clock. Continuing with 12,500 ms, 18,000 ms later the sum is 30,500 and the result 30.
    return played >= 0 ? played / 1000 : -((-played + 999) / 1000);
}

void report_lastfm_account(const SharedState& state, const LastfmConfig& config) {
    const auto filled = [](const std::string& s) { return !text::is_blank(s); };
    // Signing in needs both a name and a password; either one blank makes it false, though the
    // trimmed name is still reported.
    state.lastfm_row->set_account(text::trim(config.username), filled(config.username) && filled(config.password));
}

// The arguments are taken by value because the coroutine can suspend while waiting for the lock,
// when a caller's references might no longer be valid.
boost::asio::awaitable<void> mark_extension_seen(SharedState state, std::string via) {
    const std::int64_t now = state.clock->unix_seconds();
    bool just_connected = false;
    {
        auto presence = co_await state.extension_presence->lock();
        presence->last_seen_at = now;
        presence->last_seen_steady_ms = state.clock->steady_millis();
        // A sleep is measured from here as well as from the last check.
        presence->checked_steady_ms = presence->last_seen_steady_ms;
        presence->checked_boot_ms = state.clock->boot_millis();
        // Only the change to connected is recorded and announced; further requests merely refresh
        // the times above, so changed_at keeps the moment of the switch.
        if (!presence->connected) {
            presence->connected = true;
            presence->changed_at = now;
            just_connected = true;
        }
    }
    // Logging and notifying wait until the presence lock is released, so neither holds up others
    // who need it.
    if (just_connected) {
        log::out("[EXTENSION] connected via " + via);
        state.status_notifier(true);
    }
}

}  // namespace wrenlet
