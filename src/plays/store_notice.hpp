#pragma once

#include <string>

namespace wrenlet {

// What a store tells its user once: the line for the log (English, for support) and the text
// shown in a popup (in the user's language).
struct StoreNotice {
    std::string logged;
    std::string shown;
};

}  // namespace wrenlet
