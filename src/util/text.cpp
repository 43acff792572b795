/*
 * Decodes, encodes, trims, escapes and masks text held as raw bytes, and writes numbers and
 * digests as text. The strict UTF-8 readers rest on decode_at, which accepts one valid sequence or
 * returns 0, and the caller decides what a bad byte means: trim stops there, is_valid_utf8 fails,
 * decode_utf8 writes U+FFFD and one_line writes a hex escape. to_utf8_lossy and clean_field pass
 * text through decode_utf8 and back through encode_utf8. Nothing is remembered between calls.
 */
#include "util/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>

namespace wrenlet::text {
namespace {

// Decodes one UTF-8 sequence at `pos`. Returns its length, or 0 when the bytes there are not a
// valid, shortest-form sequence of a Unicode scalar value.
std::size_t decode_at(std::string_view s, std::size_t pos, char32_t& cp) {
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
    const std::uint8_t b0 = byte(pos);
    std::size_t len = 0;
    char32_t min = 0;
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    } else if ((b0 & 0xE0) == 0xC0) {
        len = 2;
        cp = b0 & 0x1F;
        min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3;
        cp = b0 & 0x0F;
        min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4;
        cp = b0 & 0x07;
        min = 0x10000;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is refused before its missing bytes are read.
    if (pos + len > s.size()) return 0;
    for (std::size_t i = 1; i < len; ++i) {
        const std::uint8_t b = byte(pos + i);
        if ((b & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b & 0x3F);
    }
    // `min` refuses overlong forms: C0 80 would decode to 0, below the 0x80 that a two-byte
    // sequence must reach. Surrogates and values above U+10FFFF fit the bit pattern but are not
    // scalar values.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
}

// Length of the maximal subpart of an ill-formed sequence at `pos` (Unicode's "best practice"
// for U+FFFD substitution): the lead byte plus the continuation bytes that still fit it.
std::size_t invalid_prefix_length(std::string_view s, std::size_t pos) {
    const auto b0 = static_cast<std::uint8_t>(s[pos]);
    std::size_t need = 0;
    // Only the second byte has a range that depends on the lead byte: E0 and F0 raise `lo` to bar
    // overlong forms, ED and F4 lower `hi` to bar surrogates and values past U+10FFFF.
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    }
    // Starting at 1 makes the caller move forward even on a stray byte. For E2 82 41 the count
    // reaches 2: those two bytes become one U+FFFD, and 41 is decoded next as "A".
    std::size_t len = 1;
    for (std::size_t i = 0; i < need && pos + len < s.size(); ++i) {
        const auto b = static_cast<std::uint8_t>(s[pos + len]);
        if (b < lo || b > hi) break;
        ++len;
        lo = 0x80;
        hi = 0xBF;
    }
    return len;
}

}  // namespace

bool is_unicode_white_space(char32_t cp) {
    switch (cp) {
        case 0x0009: case 0x000A: case 0x000B: case 0x000C: case 0x000D:
        case 0x0020: case 0x0085: case 0x00A0: case 0x1680:
        case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return cp >= 0x2000 && cp <= 0x200A;
    }
}

std::string trim(std::string_view s) {
    std::size_t begin = 0;
    while (begin < s.size()) {
        char32_t cp = 0;
        const std::size_t len = decode_at(s, begin, cp);
        if (len == 0 || !is_unicode_white_space(cp)) break;
        begin += len;
    }
    std::size_t end = s.size();
    while (end > begin) {
        // Step back to the lead byte of the last sequence (at most four bytes).
        std::size_t start = end - 1;
        while (start > begin && end - start < 4 &&
               (static_cast<std::uint8_t>(s[start]) & 0xC0) == 0x80) {
            --start;
        }
        char32_t cp = 0;
        const std::size_t len = decode_at(s, start, cp);
        // The sequence must end exactly at `end`; otherwise the tail holds stray continuation
        // bytes, which stay. For 41 C2 A0 the step back finds C2, decodes U+00A0 and drops both
        // bytes.
        if (len == 0 || start + len != end || !is_unicode_white_space(cp)) break;
        end = start;
    }
    return std::string(s.substr(begin, end - begin));
}

bool is_valid_utf8(std::string_view s) {
    std::size_t pos = 0;
    while (pos < s.size()) {
        char32_t cp = 0;
        const std::size_t len = decode_at(s, pos, cp);
        if (len == 0) return false;
        pos += len;
    }
    return true;
}

std::string to_utf8_lossy(std::string_view s) {
    if (is_valid_utf8(s)) return std::string(s);
    return encode_utf8(decode_utf8(s));
}


std::u32string decode_utf8(std::string_view s) {
    std::u32string out;
    out.reserve(s.size());
    std::size_t pos = 0;
    while (pos < s.size()) {
        char32_t cp = 0;
        const std::size_t len = decode_at(s, pos, cp);
        if (len != 0) {
            out.push_back(cp);
            pos += len;
        } else {
            out.push_back(U'\uFFFD');
            pos += invalid_prefix_length(s, pos);
        }
    }
    return out;
}

std::string encode_utf8(std::u32string_view text) {
    std::string out;
    out.reserve(text.size());
    // The branch limits match the minimums in decode_at. U+20AC takes the three-byte branch and
    // becomes E2 82 AC.
    for (const char32_t cp : text) {
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

std::string debug_quoted(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
                    static constexpr char hex[] = "0123456789abcdef";
                    const auto u = static_cast<unsigned char>(c);
                    out += "\\u{";
                    if (u >= 16) out += hex[u >> 4];
                    out += hex[u & 15];
                    out += "}";
                } else {
                    out += c;
                }
        }
    }
    out += "\"";
    return out;
}

std::string format_f64(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    char buffer[64];
    const double magnitude = std::fabs(value);
    // Plain notation covers zero and magnitudes from 1e-5 up to, but not including, 1e16, which
    // keeps the output well within the buffer; other finite values take the exponent form below.
    if (magnitude == 0.0 || (magnitude >= 1e-5 && magnitude < 1e16)) {
        auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
        std::string text(buffer, end);
        if (text.find('.') == std::string::npos) text += ".0";
        return text;
    }
    auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    std::string text(buffer, end);
    // "1.5e+20" -> "1.5e20", "1e-07" -> "1e-7"
    const auto e = text.find('e');
    std::string mantissa = text.substr(0, e);
    std::string exponent = text.substr(e + 1);
    bool negative = false;
    if (!exponent.empty() && (exponent[0] == '+' || exponent[0] == '-')) {
        negative = exponent[0] == '-';
        exponent.erase(0, 1);
    }
    // Strips leading zeros but keeps the last digit. The cap at size - 1 also covers an exponent
    // made of zeros only, where the search gives npos.
    exponent.erase(0, std::min(exponent.find_first_not_of('0'), exponent.size() - 1));
    return mantissa + "e" + (negative ? "-" : "") + exponent;
}

std::string excerpt(std::string_view utf8, std::size_t max_bytes) {
    if (utf8.size() <= max_bytes) return std::string(utf8);
    // The limit applies to the kept part only; the size note comes on top. Reading utf8[end] is in
    // range because the text is longer than `max_bytes`. With a limit of 2, the bytes 61 E2 82 AC
    // are cut at 1, leaving "a".
    std::size_t end = max_bytes;
    // Step back over continuation bytes so no character is cut in two.
    while (end > 0 && (static_cast<unsigned char>(utf8[end]) & 0xC0) == 0x80) --end;
    return fmt::format("{}… ({} bytes)", utf8.substr(0, end), utf8.size());
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    // Folds A to Z by hand, so the result does not depend on the C locale and other bytes must
    // match exactly.
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) {
               return lower(x) == lower(y);
           });
}

std::string clean_field(std::string_view text, std::size_t max_code_points) {
    std::u32string points = decode_utf8(text);
    // The cut counts code points, not bytes, so encoding afterwards cannot leave half a sequence.
    // The loop below swaps one code point for one space and keeps the count.
    if (points.size() > max_code_points) points.resize(max_code_points);
    for (char32_t& cp : points) {
        if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) cp = U' ';
    }
    return encode_utf8(points);
}

bool has_control_characters(std::string_view text) {
    // Looks at bytes without decoding: the bytes of multi-byte sequences are 0x80 or more and do
    // not match, so C1 controls such as U+0085 are not reported.
    return std::ranges::any_of(text, [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7F;
    });
}

std::string one_line(std::string_view text) {
    const bool plain = std::ranges::all_of(text, [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte >= 0x20 && byte < 0x7F;
    });
    if (plain) return std::string(text);
    std::string out;
    out.reserve(text.size() + 16);
    std::size_t pos = 0;
    while (pos < text.size()) {
        char32_t cp = 0;
        const std::size_t len = decode_at(text, pos, cp);
        if (len == 0) {
            // Goes on by one byte, not by the whole ill-formed prefix as decode_utf8 does, so the
            // log shows each bad byte's value.
            out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[pos]));
            ++pos;
            continue;
        }
        if (cp == U'\n') {
            out += "\\n";
        } else if (cp == U'\r') {
            out += "\\r";
        } else if (cp == U'\t') {
            out += "\\t";
        } else if (cp < 0x20 || cp == 0x7F) {
            out += fmt::format("\\x{:02x}", static_cast<unsigned>(cp));
        } else if (cp >= 0x80 && cp <= 0x9F) {
            out += fmt::format("\\u{:04x}", static_cast<unsigned>(cp));
        } else {
            out.append(text.substr(pos, len));
        }
        pos += len;
    }
    return out;
}

std::string masked(std::string text, std::initializer_list<std::string_view> secrets) {
    for (const std::string_view secret : secrets) {
        // An empty secret would match at every position, and a very short one could blank out
        // ordinary text.
        if (secret.size() < 4) continue;
        // The search resumes after the three asterisks, so the inserted mask is not searched
        // again.
        for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3)) {
            text.replace(at, secret.size(), "***");
        }
    }
    return text;
}

std::string url_decoded(std::string_view text) {
    const auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out.push_back(' ');
        } else if (text[i] == '%' && i + 2 < text.size() && digit(text[i + 1]) >= 0 && digit(text[i + 2]) >= 0) {
            // "%41" gives 4 * 16 + 1 = 65, the letter "A". A "+" that comes from "%2B" stays a
            // plus, because the digits are skipped and the result is not decoded again.
            out.push_back(static_cast<char>(digit(text[i + 1]) * 16 + digit(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

std::string lower_hex(std::span<const unsigned char> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(bytes.size() * 2);
    for (const unsigned char byte : bytes) {
        hex.push_back(digits[byte >> 4]);
        hex.push_back(digits[byte & 15]);
    }
    return hex;
}

}  // namespace wrenlet::text
