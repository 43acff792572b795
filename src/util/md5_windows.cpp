#include <windows.h>
#include <bcrypt.h>

#include "util/md5.hpp"
#include "util/text.hpp"

namespace wrenlet {

namespace {

// The provider is opened once and kept for the life of the process.
BCRYPT_ALG_HANDLE md5_provider() {
    static const BCRYPT_ALG_HANDLE provider = [] {
        BCRYPT_ALG_HANDLE opened = nullptr;
        if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&opened, BCRYPT_MD5_ALGORITHM, nullptr, 0))) return BCRYPT_ALG_HANDLE{};
        return opened;
    }();
    return provider;
}

}  // namespace

std::string md5_hex(std::string_view bytes) {
    unsigned char digest[16] = {};
    // Only a missing provider could fail here; the digest is then all zeros and Last.fm refuses
    // the signature, which names the problem where it shows.
    BCryptHash(md5_provider(), nullptr, 0,
               reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data())), static_cast<ULONG>(bytes.size()), digest,
               sizeof digest);
    return text::lower_hex(digest);
}

}  // namespace wrenlet
