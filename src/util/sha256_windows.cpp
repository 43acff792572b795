/*
 * Hashes the bytes through the Windows CNG provider, which the first call opens and later calls
 * share, and turns the digest into hex.
 */
#include <windows.h>
#include <bcrypt.h>

#include "util/sha256.hpp"
#include "util/text.hpp"

namespace wrenlet {

namespace {

// The provider is opened once and kept for the life of the process.
BCRYPT_ALG_HANDLE sha256_provider() {
    // The static is initialised once, even with concurrent first callers, so a failed open leaves
    // null here and later calls fail as well.
    static const BCRYPT_ALG_HANDLE provider = [] {
        BCRYPT_ALG_HANDLE opened = nullptr;
        if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&opened, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) {
            return BCRYPT_ALG_HANDLE{};
        }
        return opened;
    }();
    return provider;
}

}  // namespace

Result<std::string> sha256_hex(std::string_view bytes) {
    unsigned char digest[32] = {};
    const BCRYPT_ALG_HANDLE provider = sha256_provider();
    if (!provider || !BCRYPT_SUCCESS(BCryptHash(provider, nullptr, 0,
                                                reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data())),
                                                static_cast<ULONG>(bytes.size()), digest, sizeof digest))) {
        return fail("SHA-256 is not available");
    }
    return text::lower_hex(digest);
}

}  // namespace wrenlet
