#pragma once

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace wrenlet::text {

// True for the code points with the Unicode White_Space property.
bool is_unicode_white_space(char32_t cp);

// Removes White_Space code points at both ends of a UTF-8 text. Bytes that do not form a valid
// UTF-8 sequence are never removed.
std::string trim(std::string_view utf8);

// True when nothing but White_Space is left after trimming.
inline bool is_blank(std::string_view utf8) { return trim(utf8).empty(); }

// True when the text is valid UTF-8.
bool is_valid_utf8(std::string_view bytes);

// Equal but for the case of ASCII letters (host names, header values).
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);
// The bytes as lower-case hexadecimal digits, two a byte (digests, secrets).
std::string lower_hex(std::span<const unsigned char> bytes);
// A query value as a browser sends it: "%XX" is that byte, "+" a space; a "%" not followed by two
// hexadecimal digits stays as it is.
std::string url_decoded(std::string_view text);

// Replaces every invalid UTF-8 sequence with U+FFFD, the way a lossy decoder does.
std::string to_utf8_lossy(std::string_view bytes);

// At most `max_bytes` of a valid UTF-8 text for an error text or a log line, cut at a character
// boundary; a longer text ends in "… ({size} bytes)" so the reader knows it was cut.
std::string excerpt(std::string_view utf8, std::size_t max_bytes = 300);

// A name or other short text from outside, fit to be stored and shown: control characters
// (U+0000-U+001F, U+007F-U+009F, a line break among them) become spaces, invalid UTF-8 becomes
// U+FFFD, and the text is cut after `max_code_points` code points.
std::string clean_field(std::string_view text, std::size_t max_code_points);

// Whether the text holds a C0 control character or DEL (a line break, a NUL, an escape).
bool has_control_characters(std::string_view text);

// A text as one log line: line breaks, tabs and every other control character are written as
// escapes (\n, \r, \t, \x1b), and so is each byte of invalid UTF-8 (\xff), so that nothing from
// outside can start a line of its own or send a terminal command.
std::string one_line(std::string_view text);

// `text` with every occurrence of each secret (those of four bytes or more) replaced by "***":
// a service that echoes a token or a session key must not put it into the log or the window.
std::string masked(std::string text, std::initializer_list<std::string_view> secrets);

// The code points of a UTF-8 text; invalid sequences become U+FFFD.
std::u32string decode_utf8(std::string_view utf8);
std::string encode_utf8(std::u32string_view text);

// A text in double quotes with quotes, backslashes and control characters escaped, the way
// keys are shown in debug log lines.
std::string debug_quoted(std::string_view text);

// A floating-point number in its shortest form that reads back to the same value, with ".0"
// after whole numbers (215 -> "215.0", 0.1 -> "0.1", 1e20 -> "1e20").
std::string format_f64(double value);

}  // namespace wrenlet::text
