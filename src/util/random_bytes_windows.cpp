/*
 * Fills the span with one call to the system's preferred generator, whose flag requires the null
 * algorithm handle.
 */
#include <windows.h>
#include <bcrypt.h>

#include <fmt/format.h>

#include "util/random_bytes.hpp"

namespace wrenlet {

Result<void> random_bytes(std::span<unsigned char> out) {
    const NTSTATUS status = BCryptGenRandom(nullptr, out.data(), static_cast<ULONG>(out.size()),
                                            BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    // Negative NTSTATUS values are errors; the cast prints their bits as hexadecimal.
    if (status < 0) return fail(fmt::format("random source error: NTSTATUS 0x{:08x}", static_cast<unsigned long>(status)));
    return {};
}

}  // namespace wrenlet
