#include <windows.h>

#include <vector>

#include "i18n/translate.hpp"

namespace wrenlet::i18n {

// The first of the user's preferred UI languages ("ru-RU", "en-US", …).
Language system_language() {
    ULONG count = 0;
    ULONG size = 0;
    if (!GetUserPreferredUILanguages(MUI_LANGUAGE_NAME, &count, nullptr, &size) || size == 0) return Language::english;
    std::vector<wchar_t> names(size);
    if (!GetUserPreferredUILanguages(MUI_LANGUAGE_NAME, &count, names.data(), &size)) return Language::english;
    return names.size() >= 2 && names[0] == L'r' && names[1] == L'u' ? Language::russian : Language::english;
}

}  // namespace wrenlet::i18n
