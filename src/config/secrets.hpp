#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "util/result.hpp"

// Protection of the credentials kept in config.json (password, session key, auth token,
// shared secret), bound to the signed-in user.
namespace wrenlet::secrets {

// Every protected value starts with this marker and a format version, so plain values written
// by older versions (or while protection was unavailable) can be told apart and read as they are.
inline constexpr std::string_view protected_marker = "wrenlet-protected:";

inline bool is_protected(std::string_view stored) { return stored.starts_with(protected_marker); }

// The form to store. `field` binds the stored value to its key so values cannot be swapped
// between keys; `current` is what the file holds for the field now. An empty value stays empty.
// When the platform cannot protect right now (a locked or absent keyring), a value the file
// holds protected is kept exactly as stored: it can be neither re-sealed nor replaced without
// losing the credential; otherwise the plain value is returned and one warning per process goes
// to standard error.
Result<std::string> protect(std::string_view field, std::string_view plain, std::string_view current = {});

// Why a protected value did not open.
struct OpenError {
    // The protection cannot be reached right now (a locked keyring, no Secret Service): the same
    // value may open later. Otherwise the value is damaged or belongs to another user.
    bool unavailable = false;
    std::string text;
};

// The plain value of a stored one. Plain values pass through unchanged; a protected value that
// cannot be opened is an error, never an empty credential. Reading never creates a key: a
// keyring that hides its items while locked would otherwise gain a second one.
std::expected<std::string, OpenError> unprotect(std::string_view field, std::string_view stored);

// Asks the platform to make protected values readable (on Linux, the keyring shows its own
// unlock prompt). Returns at once; asks at most once per process.
void request_unlock();

// Drops the key this process has cached, so the next use asks the keyring again.
void forget_cached_key();

}  // namespace wrenlet::secrets
