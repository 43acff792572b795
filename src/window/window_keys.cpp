/*
 * Trades short-lived, single-use secrets for session keys and checks those keys later.
 * issue_secret stores a secret, redeem consumes it and returns a new session key, and
 * valid_session looks up that key's SHA-256 hash, the only form in which sessions are held. Both
 * lists sit behind mutex_ and drop their oldest entries when over their caps. If kept_ is set,
 * load_kept and save_kept carry the hashes from one run to the next through a JSON file.
 */
#include "window/window_keys.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "util/file_ops.hpp"
#include "util/random_bytes.hpp"
#include "util/sha256.hpp"

namespace wrenlet {

bool same_secret(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char differ = 0;
    // Differences are gathered without an early exit, so the running time does not tell where the
    // first mismatch is.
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
    // The session key and its hash are made before the secret is looked up, so a failure here does
    // not use the secret up.
    auto session = random_hex(32);
    if (!session) return std::nullopt;
    auto hash = sha256_hex(*session);
    if (!hash) return std::nullopt;
    std::lock_guard lock(mutex_);
    const auto now = now_();
    std::erase_if(secrets_, [now](const Secret& s) { return now - s.issued > secret_life; });
    bool found = false;
    for (auto it = secrets_.begin(); it != secrets_.end(); ++it) {
        if (same_secret(it->value, secret)) {
            // Removing the secret under the same lock as the lookup means that two concurrent
            // calls cannot both redeem it.
            secrets_.erase(it);
            found = true;
            break;
        }
    }
    if (!found) return std::nullopt;
    sessions_.push_back({std::move(*hash), kept_ ? kept_->unix_now() : 0, false});
    while (sessions_.size() > max_sessions) sessions_.pop_front();
    return *session;
}

bool WindowKeys::valid_session(std::string_view session) const {
    if (session.empty()) return false;
    const auto hash = sha256_hex(session);
    if (!hash) return false;
    std::lock_guard lock(mutex_);
    const std::int64_t now = kept_ ? kept_->unix_now() : 0;
    bool found = false;
    for (const auto& known : sessions_) {
        // Age counts only for sessions loaded from the file; one begun in this run stays valid
        // until the cap pushes it out.
        const bool live = !known.from_earlier_run || now - known.began_unix < kept_session_life_seconds;
        found |= same_secret(known.hash, *hash) && live;
    }
    return found;
}

Result<void> WindowKeys::load_kept() {
    if (!kept_) return {};
    auto there = fs::target_exists(kept_->file);
    if (!there) return fail(there.error());
    // No file yet is a normal start with no kept sessions, not an error.
    if (!*there) return {};
    auto bytes = fs::read_file(kept_->file, 64u << 10);
    if (!bytes) return fail(bytes.error());
    const auto parsed = nlohmann::json::parse(*bytes, nullptr, false);
    const auto listed = parsed.is_object() ? parsed.find("sessions") : parsed.end();
    if (parsed.is_discarded() || !parsed.is_object() || listed == parsed.end() || !listed->is_array()) {
        return fail(fmt::format("{} is not a list of sessions", fs::path_to_utf8(kept_->file)));
    }
    const std::int64_t now = kept_->unix_now();
    std::lock_guard lock(mutex_);
    for (const auto& entry : *listed) {
        if (!entry.is_object()) continue;
        const auto hash = entry.find("sha256");
        const auto began = entry.find("began");
        if (hash == entry.end() || !hash->is_string() || hash->get_ref<const std::string&>().size() != 64 ||
            began == entry.end() || !began->is_number_integer()) {
            continue;
        }
        const std::int64_t at = began->get<std::int64_t>();
        // Drops expired entries and those dated more than 60 seconds ahead; the margin tolerates a
        // small step back of the clock.
        if (now - at >= kept_session_life_seconds || at > now + 60) continue;
        sessions_.push_back({hash->get<std::string>(), at, true});
    }
    while (sessions_.size() > max_sessions) sessions_.pop_front();
    return {};
}

Result<void> WindowKeys::save_kept() const {
    if (!kept_) return {};
    nlohmann::json listed = nlohmann::json::array();
    {
        // The list is copied under mutex_, which is released before the disk work, so session
        // checks do not wait for the file.
        std::lock_guard lock(mutex_);
        const std::int64_t now = kept_->unix_now();
        for (const auto& session : sessions_) {
            if (now - session.began_unix >= kept_session_life_seconds) continue;
            listed.push_back({{"sha256", session.hash}, {"began", session.began_unix}});
        }
    }
    // Saves run one at a time because the temporary name holds only the file name and process id,
    // so two saves in this process would write to the same one.
    std::lock_guard saving(save_mutex_);
    const std::filesystem::path folder = kept_->file.parent_path();
    if (auto made = fs::create_private_directories(folder); !made) return fail(made.error());
    const std::string text = nlohmann::json{{"sessions", std::move(listed)}}.dump(2) + "\n";
    const auto temp = folder / fmt::format("{}.tmp.{}", fs::path_to_utf8(kept_->file.filename()), fs::process_id());
    return fs::replace_file_atomically(kept_->file, temp, text, true);
}

}  // namespace wrenlet
