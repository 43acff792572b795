#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace wrenlet {

// The covers the window shows, held by the companion so that the user's browser never asks a
// cover host itself: each cover address the history names gets a key of its own
// ("/app/covers/<key>"), and the bytes fetched once for a popup or for the window are kept for
// the next showing. Only addresses the companion was told of can be fetched through it; both
// maps are capped, the oldest use going first. Thread-safe.
class CoverCache {
  public:
    struct Limits {
        std::size_t addresses = 4096;        // keys known
        std::size_t pictures = 128;          // pictures kept
        std::size_t bytes = 16u << 20;       // their bytes together
        std::size_t largest = 2u << 20;      // a larger picture is served once, not kept
        std::int64_t retry_after_ms = 10 * 60 * 1000;  // a failed fetch is not tried again sooner
    };

    struct Picture {
        std::shared_ptr<const std::string> bytes;
        std::string_view content_type;
    };

    CoverCache() : CoverCache(Limits{}) {}
    explicit CoverCache(Limits limits) : limits_(limits) {}

    // The window's address for a cover (the cover's address itself is never shown to the page).
    std::string address_for(std::string_view url);
    // The cover address behind a key, if it is one the history named.
    std::optional<std::string> url_for(std::string_view key);

    // Keeps a picture fetched from `url`; anything that is not a PNG, JPEG or WebP is not kept.
    // Returns it as the window would serve it.
    std::optional<Picture> keep(std::string_view url, std::string bytes);
    std::optional<Picture> picture(std::string_view key);

    // A fetch that gave no picture: the key is not fetched again for a while.
    void failed(std::string_view key, std::int64_t now_ms);
    bool failed_recently(std::string_view key, std::int64_t now_ms);

  private:
    struct Kept {
        std::string key;
        std::shared_ptr<const std::string> bytes;
        std::string_view content_type;
    };
    struct Known {
        std::string url;
        std::int64_t failed_at_ms = 0;
        bool failed = false;
    };

    void remember(std::string key, std::string url);

    Limits limits_;
    std::mutex mutex_;
    // Most recently used first.
    std::list<std::pair<std::string, Known>> known_;
    std::unordered_map<std::string, std::list<std::pair<std::string, Known>>::iterator> known_by_key_;
    std::list<Kept> kept_;
    std::unordered_map<std::string, std::list<Kept>::iterator> kept_by_key_;
    std::size_t kept_bytes_ = 0;
};

// The key of a cover address, as the window's addresses carry it.
std::string cover_key(std::string_view url);

// "image/png", "image/jpeg" or "image/webp" from the bytes themselves, or nothing.
std::optional<std::string_view> cover_content_type(std::string_view bytes);

}  // namespace wrenlet
