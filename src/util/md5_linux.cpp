/*
 * Hashes the bytes in one OpenSSL call and encodes just the `size` bytes it reports, 16 for MD5.
 */
#include <openssl/evp.h>

#include "util/md5.hpp"
#include "util/text.hpp"

namespace wrenlet {

std::string md5_hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_md5(), nullptr);
    return text::lower_hex(std::span<const unsigned char>(digest, size));
}

}  // namespace wrenlet
