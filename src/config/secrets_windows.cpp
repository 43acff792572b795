// Secrets at rest on Windows: the data-protection interface bound to the signed-in user.
#include <windows.h>
#include <wincrypt.h>
#include <dpapi.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/secrets.hpp"

namespace wrenlet::secrets {
namespace {

// Tells this form from the Linux one, so a value moved between systems is reported as an
// unknown format instead of being read as something else.
constexpr std::string_view format_tag = "dpapi1:";

struct LocalMemory {
    void operator()(BYTE* data) const { LocalFree(data); }
};

DATA_BLOB blob_of(std::string_view bytes) {
    return DATA_BLOB{static_cast<DWORD>(bytes.size()), reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data()))};
}

std::string base64_encode(const BYTE* data, DWORD size) {
    DWORD length = 0;
    const DWORD flags = CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF;
    if (!CryptBinaryToStringA(data, size, flags, nullptr, &length)) return {};
    std::string text(length, '\0');
    if (!CryptBinaryToStringA(data, size, flags, text.data(), &length)) return {};
    text.resize(length);
    return text;
}

std::optional<std::vector<BYTE>> base64_decode(std::string_view text) {
    if (text.empty()) return std::nullopt;
    DWORD size = 0;
    if (!CryptStringToBinaryA(text.data(), static_cast<DWORD>(text.size()), CRYPT_STRING_BASE64, nullptr, &size,
                              nullptr, nullptr)) {
        return std::nullopt;
    }
    std::vector<BYTE> bytes(size);
    if (!CryptStringToBinaryA(text.data(), static_cast<DWORD>(text.size()), CRYPT_STRING_BASE64, bytes.data(), &size,
                              nullptr, nullptr)) {
        return std::nullopt;
    }
    bytes.resize(size);
    return bytes;
}

}  // namespace

Result<std::string> protect(std::string_view field, std::string_view plain, std::string_view current) {
    if (plain.empty()) return std::string();
    (void)current;  // the user's protection is always there on Windows: a value is always sealed anew
    DATA_BLOB input = blob_of(plain);
    // The field name as entropy: a value copied under another key does not open.
    DATA_BLOB entropy = blob_of(field);
    DATA_BLOB output{};
    if (!CryptProtectData(&input, L"wrenlet_popup", &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &output)) {
        return fail("encryption failed");
    }
    const std::unique_ptr<BYTE, LocalMemory> sealed(output.pbData);
    const std::string text = base64_encode(output.pbData, output.cbData);
    if (text.empty()) return fail("encryption failed");
    return std::string(protected_marker) + std::string(format_tag) + text;
}

std::expected<std::string, OpenError> unprotect(std::string_view field, std::string_view stored) {
    const auto damaged = [](std::string text) { return std::unexpected(OpenError{false, std::move(text)}); };
    if (!is_protected(stored)) return std::string(stored);
    std::string_view rest = stored.substr(protected_marker.size());
    if (!rest.starts_with(format_tag)) return damaged("unknown protection format");
    auto bytes = base64_decode(rest.substr(format_tag.size()));
    if (!bytes) return damaged("the stored value is malformed");
    DATA_BLOB input{static_cast<DWORD>(bytes->size()), bytes->data()};
    DATA_BLOB entropy = blob_of(field);
    DATA_BLOB output{};
    if (!CryptUnprotectData(&input, nullptr, &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &output)) {
        return damaged("the value does not open with this user's key");
    }
    const std::unique_ptr<BYTE, LocalMemory> opened(output.pbData);
    // Plain values are wiped from the protection's buffer before it is freed.
    std::string plain(reinterpret_cast<const char*>(output.pbData), output.cbData);
    SecureZeroMemory(output.pbData, output.cbData);
    return plain;
}

// The user's data protection is there whenever the user is signed in: nothing to unlock.
void request_unlock() {}

// Nothing is cached: every call goes to the system.
void forget_cached_key() {}

}  // namespace wrenlet::secrets
