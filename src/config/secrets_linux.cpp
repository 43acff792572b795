// Linux: AES-256-GCM with a random per-user key that lives in the Secret Service (the desktop
// keyring). The key is created on first use and cached for the life of the process.
#include <libsecret/secret.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "config/secrets.hpp"
#include "util/log.hpp"

namespace wrenlet::secrets {
namespace {

using Key = std::array<unsigned char, 32>;
constexpr std::string_view format_tag = "v1:";
constexpr std::size_t nonce_size = 12;
constexpr std::size_t tag_size = 16;
constexpr auto keyring_time_limit = std::chrono::seconds(5);
// Long enough for someone to type a password into the keyring's prompt.
constexpr auto unlock_time_limit = std::chrono::minutes(2);

const SecretSchema* key_schema() {
    static const SecretSchema schema = {
        "org.wrenlet.Popup.ConfigKey",
        SECRET_SCHEMA_NONE,
        {{"purpose", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    return &schema;
}

constexpr const char* key_purpose = "config.json";

// Cancels a keyring call that takes too long: with no session bus, D-Bus autolaunch and a
// keyring prompt could otherwise block for ever.
class CancelAfter {
public:
    explicit CancelAfter(std::chrono::milliseconds limit) : cancellable_(g_cancellable_new()) {
        watcher_ = std::thread([this, limit] {
            std::unique_lock lock(mutex_);
            if (!done_cv_.wait_for(lock, limit, [this] { return done_; })) {
                g_cancellable_cancel(cancellable_);
            }
        });
    }
    ~CancelAfter() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        done_cv_.notify_all();
        watcher_.join();
        g_object_unref(cancellable_);
    }
    CancelAfter(const CancelAfter&) = delete;
    CancelAfter& operator=(const CancelAfter&) = delete;
    GCancellable* get() const { return cancellable_; }

private:
    GCancellable* cancellable_;
    std::mutex mutex_;
    std::condition_variable done_cv_;
    bool done_ = false;
    std::thread watcher_;
};

struct GErrorHolder {
    GError* error = nullptr;
    ~GErrorHolder() {
        if (error) g_error_free(error);
    }
    std::string text() const { return error ? error->message : "unknown error"; }
};

std::string to_hex(const Key& key) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : key) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

std::optional<Key> from_hex(std::string_view hex) {
    if (hex.size() != 64) return std::nullopt;
    Key key{};
    for (std::size_t i = 0; i < key.size(); ++i) {
        auto nibble = [](char c) -> int {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            return -1;
        };
        const int hi = nibble(hex[2 * i]), lo = nibble(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        key[i] = static_cast<unsigned char>(hi * 16 + lo);
    }
    return key;
}

// Frees a GList of GObjects.
struct ObjectList {
    GList* list = nullptr;
    ~ObjectList() { g_list_free_full(list, g_object_unref); }
};

// Why the key could not be had: `unavailable` while the keyring is locked or does not answer.
struct KeyError {
    bool unavailable = true;
    std::string text;
};

// Looks the key up; nullopt (and no error) only when the keyring holds no item of ours at all.
// A plain lookup cannot tell a locked keyring from an empty one (both answer NULL), so search
// without unlocking: a locked item is still listed, and a locked keyring is an error, never
// "no key yet" (a new key would make the stored secrets unreadable for good).
std::expected<std::optional<Key>, KeyError> lookup_key() {
    CancelAfter limit(keyring_time_limit);
    GErrorHolder error;
    ObjectList found{secret_password_search_sync(key_schema(), SECRET_SEARCH_ALL, limit.get(), &error.error,
                                                 "purpose", key_purpose, nullptr)};
    if (error.error) return std::unexpected(KeyError{true, error.text()});
    if (!found.list) return std::optional<Key>{};
    bool locked = false;
    for (GList* node = found.list; node; node = node->next) {
        auto* object = static_cast<GObject*>(node->data);
        if (SECRET_IS_ITEM(object) && secret_item_get_locked(SECRET_ITEM(object))) {
            locked = true;
            continue;
        }
        GErrorHolder read_error;
        SecretValue* value = secret_retrievable_retrieve_secret_sync(SECRET_RETRIEVABLE(object), limit.get(),
                                                                     &read_error.error);
        if (!value) {
            if (read_error.error) return std::unexpected(KeyError{true, read_error.text()});
            locked = true;  // listed but nothing to read: behind a lock
            continue;
        }
        const gchar* text = secret_value_get_text(value);
        auto key = text ? from_hex(text) : std::nullopt;
        secret_value_unref(value);
        if (key) return std::optional<Key>(*key);
    }
    if (locked) return std::unexpected(KeyError{true, "the keyring is locked"});
    return std::unexpected(KeyError{false, "the stored key is malformed"});
}

Result<void> store_key(const Key& key) {
    CancelAfter limit(keyring_time_limit);
    GErrorHolder error;
    const std::string hex = to_hex(key);
    const gboolean ok = secret_password_store_sync(
        key_schema(), SECRET_COLLECTION_DEFAULT, "Wrenlet Popup settings key", hex.c_str(),
        limit.get(), &error.error, "purpose", key_purpose, nullptr);
    if (!ok) return fail(error.text());
    return {};
}

std::mutex key_mutex;
std::optional<Key> cached_key;
bool warned_unavailable = false;

// The user's key. Only a save may create it (`create`), and only when the keyring holds no key
// of ours at all; the new key is only trusted once it reads back. Reading never creates one: a
// protected value without a key is unreadable for now, not a reason for a second key.
std::expected<Key, KeyError> user_key(bool create) {
    std::lock_guard lock(key_mutex);
    if (cached_key) return *cached_key;
    auto found = lookup_key();
    if (!found) return std::unexpected(found.error());
    if (!*found) {
        if (!create) return std::unexpected(KeyError{true, "the keyring holds no key of this program"});
        Key fresh{};
        if (RAND_bytes(fresh.data(), static_cast<int>(fresh.size())) != 1) {
            return std::unexpected(KeyError{true, "no random bytes for a new key"});
        }
        if (auto stored = store_key(fresh); !stored) return std::unexpected(KeyError{true, stored.error()});
        auto again = lookup_key();
        if (!again) return std::unexpected(again.error());
        if (!*again || **again != fresh) return std::unexpected(KeyError{true, "the keyring did not keep the new key"});
        found = again;
    }
    cached_key = **found;
    return *cached_key;
}

void warn_unavailable_once(const std::string& reason) {
    std::lock_guard lock(key_mutex);
    if (warned_unavailable) return;
    warned_unavailable = true;
    log::err("[CONFIG] secret protection unavailable (" + reason +
             "); credentials are kept unprotected in the owner-only config.json");
}

std::string base64_encode(const std::vector<unsigned char>& bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                  static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

std::optional<std::vector<unsigned char>> base64_decode(std::string_view text) {
    if (text.empty() || text.size() % 4 != 0) return std::nullopt;
    std::vector<unsigned char> out(3 * text.size() / 4);
    const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                  static_cast<int>(text.size()));
    if (n < 0) return std::nullopt;
    std::size_t size = static_cast<std::size_t>(n);
    // EVP_DecodeBlock counts padding as zero bytes.
    if (text.ends_with("==")) size -= 2;
    else if (text.ends_with("=")) size -= 1;
    out.resize(size);
    return out;
}

struct CipherCtx {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

Result<std::string> seal(const Key& key, std::string_view field, std::string_view plain) {
    std::vector<unsigned char> out(nonce_size + plain.size() + tag_size);
    if (RAND_bytes(out.data(), nonce_size) != 1) return fail("no random bytes for a nonce");
    CipherCtx c;
    int len = 0;
    const bool ok =
        c.ctx && EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, key.data(), out.data()) == 1 &&
        EVP_EncryptUpdate(c.ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(field.data()),
                          static_cast<int>(field.size())) == 1 &&
        EVP_EncryptUpdate(c.ctx, out.data() + nonce_size, &len,
                          reinterpret_cast<const unsigned char*>(plain.data()),
                          static_cast<int>(plain.size())) == 1 &&
        EVP_EncryptFinal_ex(c.ctx, out.data() + nonce_size + len, &len) == 1 &&
        EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, tag_size,
                            out.data() + nonce_size + plain.size()) == 1;
    if (!ok) return fail("encryption failed");
    return std::string(protected_marker) + std::string(format_tag) + base64_encode(out);
}

Result<std::string> open_sealed(const Key& key, std::string_view field, std::string_view body) {
    auto bytes = base64_decode(body);
    if (!bytes || bytes->size() < nonce_size + tag_size) return fail("the stored value is malformed");
    const std::size_t text_size = bytes->size() - nonce_size - tag_size;
    std::string plain(text_size, '\0');
    CipherCtx c;
    int len = 0;
    const bool ok =
        c.ctx && EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, key.data(), bytes->data()) == 1 &&
        EVP_DecryptUpdate(c.ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(field.data()),
                          static_cast<int>(field.size())) == 1 &&
        EVP_DecryptUpdate(c.ctx, reinterpret_cast<unsigned char*>(plain.data()), &len,
                          bytes->data() + nonce_size, static_cast<int>(text_size)) == 1 &&
        EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, tag_size,
                            bytes->data() + nonce_size + text_size) == 1 &&
        EVP_DecryptFinal_ex(c.ctx, reinterpret_cast<unsigned char*>(plain.data()) + len, &len) == 1;
    if (!ok) return fail("the value does not open with this user's key");
    return plain;
}

}  // namespace

Result<std::string> protect(std::string_view field, std::string_view plain, std::string_view current) {
    if (plain.empty() && !is_protected(current)) return std::string();
    auto key = user_key(true);
    if (!key) {
        if (is_protected(current)) return std::string(current);
        warn_unavailable_once(key.error().text);
        return std::string(plain);
    }
    if (plain.empty()) return std::string();
    return seal(*key, field, plain);
}

std::expected<std::string, OpenError> unprotect(std::string_view field, std::string_view stored) {
    if (!is_protected(stored)) return std::string(stored);
    std::string_view rest = stored.substr(protected_marker.size());
    if (!rest.starts_with(format_tag)) return std::unexpected(OpenError{false, "unknown protection format"});
    auto key = user_key(false);
    if (!key) return std::unexpected(OpenError{key.error().unavailable, "secret service unavailable: " + key.error().text});
    auto opened = open_sealed(*key, field, rest.substr(format_tag.size()));
    if (!opened) return std::unexpected(OpenError{false, opened.error()});
    return std::move(*opened);
}

void request_unlock() {
    static std::once_flag asked;
    std::call_once(asked, [] {
        // The desktop's prompt waits for the user, so this runs on a thread of its own; whatever
        // comes of it, the watchdog reads the settings again once the keyring opens.
        std::thread([] {
            CancelAfter limit(unlock_time_limit);
            GErrorHolder error;
            SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, limit.get(), &error.error);
            if (!service) return;
            SecretCollection* collection = secret_collection_for_alias_sync(
                service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, limit.get(), &error.error);
            if (collection) {
                GList objects{collection, nullptr, nullptr};
                GList* unlocked = nullptr;
                secret_service_unlock_sync(service, &objects, limit.get(), &unlocked, &error.error);
                g_list_free_full(unlocked, g_object_unref);
                g_object_unref(collection);
            }
            g_object_unref(service);
            if (error.error) log::err("[CONFIG] keyring unlock not done: " + error.text());
        }).detach();
    });
}

void forget_cached_key() {
    std::lock_guard lock(key_mutex);
    cached_key.reset();
}

}  // namespace wrenlet::secrets
