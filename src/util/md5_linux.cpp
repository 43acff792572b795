/*
 * Hashes the bytes with OpenSSL's one-shot digest call, then spells the result in hexadecimal.
 */
#include <openssl/evp.h>

#include "util/md5.hpp"

namespace wrenlet {

std::string md5_hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_md5(), nullptr);
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(2 * size);
    for (unsigned int i = 0; i < size; ++i) {
        // The high four bits go first, so byte 0x3a becomes "3a".
        hex.push_back(digits[digest[i] >> 4]);
        hex.push_back(digits[digest[i] & 15]);
    }
    return hex;
}

}  // namespace wrenlet
