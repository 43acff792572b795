#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace wrenlet {

// What the tray's Last.fm line says: how the link goes and how many plays wait in the store.
struct LastfmRow {
    enum class Link {
        connected,
        not_connected,
        not_signed_in,
        sign_in_again,     // the session ended or the password was refused
        api_key_refused,   // this build's API key is invalid or suspended
        network_refused,   // the host turns this network away (403)
        signature_refused, // Last.fm refuses the requests' signature (error 13)
        proxy_login,       // a proxy on the way asks for a login (407)
        unexpected_answer, // something answered that is not Last.fm at its word (`detail`)
    };
    Link link = Link::not_signed_in;
    std::string username;  // empty when none is known
    std::size_t waiting = 0;
    std::size_t refused = 0;  // plays Last.fm refused, kept aside
    // Not shown on the row: whether a session key is held, for the item that loves the playing
    // track.
    bool session_key = false;
    std::string detail{};  // what answered, for an unexpected answer: "HTTP 404"
    bool shown = true;     // false while the user has Last.fm switched off: no line at all

    bool operator==(const LastfmRow&) const = default;
};

// What stops the link beyond a plain outage; the worst one wins.
enum class LastfmProblem {
    none,
    network_refused,
    signature_refused,
    proxy_login,
    unexpected_answer,
    sign_in_again,
    api_key_refused,
};

// "Last.fm: connected as ann · 2 plays waiting" and its kin.
std::string lastfm_row_text(const LastfmRow& row);

// Reports whether the Last.fm row changed; queues the value and returns at once.
using LastfmRowNotifier = std::function<void(const LastfmRow&)>;

// Gathers the row's inputs from wherever they change (the link status, the credentials, the
// pending store) and reports the row each time it reads differently. Each setter is called
// while the lock guarding its input is held, so the reports follow the changes in order; the
// reporter's own lock is the innermost and the notifier never blocks. Thread-safe.
class LastfmRowReporter {
public:
    explicit LastfmRowReporter(LastfmRowNotifier notify) : notify_(std::move(notify)) {}

    void set_link_up(bool up);
    // Whether a session key is held.
    void set_session_key(bool held);
    // The stored account: its name, and whether a name and a password could get a session key.
    void set_account(std::string username, bool can_sign_in);
    void set_waiting(std::size_t plays);
    void set_refused(std::size_t plays);
    // `detail` names the answer of an unexpected one ("HTTP 404").
    void set_problem(LastfmProblem problem, std::string detail = {});
    // Whether the line is there at all (the user may switch Last.fm off).
    void set_shown(bool shown);
    // The row as it reads now.
    LastfmRow current() const;

private:
    LastfmRow row_locked() const;
    void report_locked();

    LastfmRowNotifier notify_;
    mutable std::mutex mutex_;
    bool link_up_ = false;
    bool session_key_ = false;
    bool can_sign_in_ = false;
    std::string username_;
    std::size_t waiting_ = 0;
    std::size_t refused_ = 0;
    LastfmProblem problem_ = LastfmProblem::none;
    std::string detail_;
    bool shown_ = true;
    std::optional<LastfmRow> reported_;
};

}  // namespace wrenlet
