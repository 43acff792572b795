#pragma once

#include <optional>

#include "render/font.hpp"

namespace wrenlet {

// The face the system offers for a character none of a role's faces has, or nullopt when no
// installed font has it. Each character is looked up once per process and each file read once;
// the Font returned shares that face and belongs to the caller's thread.
std::optional<Font> fallback_font(char32_t c);

// Whether a character is one that colour emoji fonts are for.
bool emoji_presentation(char32_t c);

}  // namespace wrenlet
