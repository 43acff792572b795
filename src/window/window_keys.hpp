#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace wrenlet {

// Who may see the window. The tray asks for a one-time secret and opens the browser at an
// address that carries it; the first request with it trades it for a session, kept in an
// HttpOnly cookie, and the secret is spent. A secret unused for two minutes expires, and at most
// a few are outstanding (the oldest go first). Sessions last as long as the program runs; the
// newest few are kept. Given a file, the sessions are also kept there (as SHA-256 hashes, never
// themselves, owner-only), so that a tab left open works again after a restart of the program
// for up to a day after its session began. Comparisons take the same time whatever matches.
// Thread-safe: the tray issues on the main thread, the server redeems on its loops.
class WindowKeys {
  public:
    static constexpr std::size_t max_secrets = 8;
    static constexpr std::size_t max_sessions = 16;
    static constexpr std::chrono::seconds secret_life{120};
    static constexpr std::int64_t kept_session_life_seconds = 24 * 3600;

    // Where sessions outlive the program, and the wall clock their day is counted on.
    struct KeptSessions {
        std::filesystem::path file;
        std::function<std::int64_t()> unix_now;
    };

    using Now = std::chrono::steady_clock::time_point (*)();
    explicit WindowKeys(Now now = &std::chrono::steady_clock::now, std::optional<KeptSessions> kept = std::nullopt)
        : now_(now), kept_(std::move(kept)) {}

    // A fresh secret for the address the tray opens.
    Result<std::string> issue_secret();
    // Spends `secret` and returns the new session's key; nullopt when it is unknown, spent or expired.
    std::optional<std::string> redeem(std::string_view secret);
    bool valid_session(std::string_view session) const;

    // Takes up the sessions an earlier run kept that are less than a day old; a file that cannot
    // be read is left as it is (nobody is let in by it). Blocking.
    Result<void> load_kept();
    // Writes the sessions of less than a day to the file. Blocking: off the event loops.
    Result<void> save_kept() const;

  private:
    struct Secret {
        std::string value;
        std::chrono::steady_clock::time_point issued;
    };
    struct Session {
        std::string hash;            // SHA-256 of the cookie's value
        std::int64_t began_unix = 0;
        bool from_earlier_run = false;  // valid only within its day
    };

    Now now_;
    std::optional<KeptSessions> kept_;
    mutable std::mutex mutex_;
    mutable std::mutex save_mutex_;  // one writer of the file at a time
    std::deque<Secret> secrets_;
    std::deque<Session> sessions_;
};

// Compares two secrets in time that depends only on their lengths.
bool same_secret(std::string_view a, std::string_view b);

}  // namespace wrenlet
