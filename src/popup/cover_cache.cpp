#include "popup/cover_cache.hpp"

#include "render/image.hpp"
#include "util/md5.hpp"

namespace wrenlet {

std::string cover_key(std::string_view url) { return md5_hex(url); }

std::optional<std::string_view> cover_content_type(std::string_view bytes) {
    switch (sniff_image_format(bytes)) {
        case ImageFormat::Png: return "image/png";
        case ImageFormat::Jpeg: return "image/jpeg";
        case ImageFormat::Webp: return "image/webp";
        case ImageFormat::Unknown: break;
    }
    return std::nullopt;
}

void CoverCache::remember(std::string key, std::string url) {
    if (const auto found = known_by_key_.find(key); found != known_by_key_.end()) {
        known_.splice(known_.begin(), known_, found->second);
        return;
    }
    known_.emplace_front(key, Known{std::move(url)});
    known_by_key_.emplace(std::move(key), known_.begin());
    while (known_.size() > limits_.addresses) {
        known_by_key_.erase(known_.back().first);
        known_.pop_back();
    }
}

std::string CoverCache::address_for(std::string_view url) {
    std::string key = cover_key(url);
    std::lock_guard lock(mutex_);
    remember(key, std::string(url));
    return "/app/covers/" + key;
}

std::optional<std::string> CoverCache::url_for(std::string_view key) {
    std::lock_guard lock(mutex_);
    const auto found = known_by_key_.find(std::string(key));
    if (found == known_by_key_.end()) return std::nullopt;
    return found->second->second.url;
}

std::optional<CoverCache::Picture> CoverCache::keep(std::string_view url, std::string bytes) {
    const auto type = cover_content_type(bytes);
    if (!type) return std::nullopt;
    auto shared = std::make_shared<const std::string>(std::move(bytes));
    std::string key = cover_key(url);
    std::lock_guard lock(mutex_);
    remember(key, std::string(url));
    known_by_key_.at(key)->second.failed = false;
    if (const auto found = kept_by_key_.find(key); found != kept_by_key_.end()) {
        kept_bytes_ -= found->second->bytes->size();
        kept_.erase(found->second);
        kept_by_key_.erase(found);
    }
    if (shared->size() <= limits_.largest) {
        kept_.push_front(Kept{key, shared, *type});
        kept_by_key_.emplace(key, kept_.begin());
        kept_bytes_ += shared->size();
        while (kept_.size() > limits_.pictures || kept_bytes_ > limits_.bytes) {
            kept_bytes_ -= kept_.back().bytes->size();
            kept_by_key_.erase(kept_.back().key);
            kept_.pop_back();
        }
    }
    return Picture{std::move(shared), *type};
}

std::optional<CoverCache::Picture> CoverCache::picture(std::string_view key) {
    std::lock_guard lock(mutex_);
    const auto found = kept_by_key_.find(std::string(key));
    if (found == kept_by_key_.end()) return std::nullopt;
    kept_.splice(kept_.begin(), kept_, found->second);
    return Picture{found->second->bytes, found->second->content_type};
}

void CoverCache::failed(std::string_view key, std::int64_t now_ms) {
    std::lock_guard lock(mutex_);
    if (const auto found = known_by_key_.find(std::string(key)); found != known_by_key_.end()) {
        found->second->second.failed = true;
        found->second->second.failed_at_ms = now_ms;
    }
}

bool CoverCache::failed_recently(std::string_view key, std::int64_t now_ms) {
    std::lock_guard lock(mutex_);
    const auto found = known_by_key_.find(std::string(key));
    if (found == known_by_key_.end()) return false;
    const Known& known = found->second->second;
    return known.failed && now_ms - known.failed_at_ms < limits_.retry_after_ms;
}

}  // namespace wrenlet
