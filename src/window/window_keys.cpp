#include "window/window_keys.hpp"

#include "util/random_bytes.hpp"

namespace wrenlet {

bool same_secret(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char differ = 0;
    for (std::size_t i = 0; i < a.size(); ++i) differ |= static_cast<unsigned char>(a[i] ^ b[i]);
    return differ == 0;
}

Result<std::string> WindowKeys::issue_secret() {
    auto secret = random_hex(32);
    if (!secret) return fail(secret.error());
    std::lock_guard lock(mutex_);
    secrets_.push_back({*secret, now_()});
    while (secrets_.size() > max_secrets) secrets_.pop_front();
    return secret;
}

std::optional<std::string> WindowKeys::redeem(std::string_view secret) {
    if (secret.empty()) return std::nullopt;
    auto session = random_hex(32);
    if (!session) return std::nullopt;
    std::lock_guard lock(mutex_);
    const auto now = now_();
    std::erase_if(secrets_, [now](const Secret& s) { return now - s.issued > secret_life; });
    bool found = false;
    for (auto it = secrets_.begin(); it != secrets_.end(); ++it) {
        if (same_secret(it->value, secret)) {
            secrets_.erase(it);
            found = true;
            break;
        }
    }
    if (!found) return std::nullopt;
    sessions_.push_back(*session);
    while (sessions_.size() > max_sessions) sessions_.pop_front();
    return *session;
}

bool WindowKeys::valid_session(std::string_view session) const {
    if (session.empty()) return false;
    std::lock_guard lock(mutex_);
    bool found = false;
    for (const auto& known : sessions_) found |= same_secret(known, session);
    return found;
}

}  // namespace wrenlet
