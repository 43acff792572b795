#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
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
// newest few are kept. Comparisons take the same time whatever matches. Thread-safe: the tray
// issues on the main thread, the server redeems on its loops.
class WindowKeys {
  public:
    static constexpr std::size_t max_secrets = 8;
    static constexpr std::size_t max_sessions = 16;
    static constexpr std::chrono::seconds secret_life{120};

    using Now = std::chrono::steady_clock::time_point (*)();
    explicit WindowKeys(Now now = &std::chrono::steady_clock::now) : now_(now) {}

    // A fresh secret for the address the tray opens.
    Result<std::string> issue_secret();
    // Spends `secret` and returns the new session's key; nullopt when it is unknown, spent or expired.
    std::optional<std::string> redeem(std::string_view secret);
    bool valid_session(std::string_view session) const;

  private:
    struct Secret {
        std::string value;
        std::chrono::steady_clock::time_point issued;
    };

    Now now_;
    mutable std::mutex mutex_;
    std::deque<Secret> secrets_;
    std::deque<std::string> sessions_;
};

// Compares two secrets in time that depends only on their lengths.
bool same_secret(std::string_view a, std::string_view b);

}  // namespace wrenlet
