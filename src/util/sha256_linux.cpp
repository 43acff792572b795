/*
 * Hashes the bytes with a single OpenSSL digest call and turns the result into hex, or returns an
 * error text when that call fails.
 */
#include <openssl/evp.h>

#include "util/sha256.hpp"
#include "util/text.hpp"

namespace wrenlet {

Result<std::string> sha256_hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr) != 1 || size != 32) {
        return fail("SHA-256 is not available");
    }
    return text::lower_hex(std::span<const unsigned char>(digest, size));
}

}  // namespace wrenlet
