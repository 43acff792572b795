#pragma once

#include <string>
#include <string_view>

namespace wrenlet {

// The tray item that loves the playing track on Last.fm, before and after: the title is cut to
// 40 characters, the last of them "…", so a long title keeps the menu narrow.
std::string love_item_text(std::string_view track);
std::string loved_item_text(std::string_view track);

}  // namespace wrenlet
