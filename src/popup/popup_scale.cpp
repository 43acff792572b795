/*
 * Turns desktop settings into a popup scale from 1 to 4 in quarter steps. One entry point takes a
 * plain DPI number, the other parses setting texts, where a value that does not parse counts as
 * not set; both round and clamp through the same helper.
 */
#include "popup/popup_scale.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace wrenlet {
namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// The whole trimmed text must be a finite number: "96dpi", "inf" and an empty text all give
// nothing.
std::optional<float> number(std::string_view text) {
    text = trim(text);
    float value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
    return value;
}

// The value of "Xft.dpi:" in the resource lines, when there is one.
std::optional<float> xft_dpi(std::string_view resources) {
    constexpr std::string_view key = "Xft.dpi:";
    while (!resources.empty()) {
        const auto end = resources.find('\n');
        const std::string_view line = trim(resources.substr(0, end));
        resources = end == std::string_view::npos ? std::string_view() : resources.substr(end + 1);
        // The first line with the key decides, even when its value does not parse.
        if (line.starts_with(key)) return number(line.substr(key.size()));
    }
    return std::nullopt;
}

// 110 dpi is about 1.146, times 4 rounds to 5, giving 1.25; 72 dpi gives 0.75, raised to 1.
float to_quarter_step(float scale) { return std::clamp(std::round(scale * 4.0f) / 4.0f, 1.0f, 4.0f); }

}  // namespace

float popup_scale_for_dpi(unsigned dpi) {
    return dpi == 0 ? 1.0f : to_quarter_step(static_cast<float>(dpi) / 96.0f);
}

float popup_scale(std::string_view x_resources, std::optional<std::string_view> gdk_scale) {
    float scale = 1.0f;
    // A value of "1" counts too and overrides any Xft.dpi, while "1.5" or "0" falls through to it.
    if (auto whole = gdk_scale ? number(*gdk_scale) : std::nullopt; whole && *whole >= 1.0f && *whole == std::floor(*whole)) {
        scale = *whole;
    } else if (auto dpi = xft_dpi(x_resources); dpi && *dpi > 0.0f) {
        scale = *dpi / 96.0f;
    }
    return to_quarter_step(scale);
}

}  // namespace wrenlet
