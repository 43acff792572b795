/*
 * Converts by asking the Windows API twice, first for the size and then for the text, and returns
 * an empty string if the first call fails.
 */
#pragma once

// UTF-8 <-> UTF-16 for the Windows API. Ill-formed input becomes U+FFFD both ways.
#include <windows.h>

#include <string>
#include <string_view>

namespace wrenlet {

inline std::wstring widen(std::string_view text) {
    // Empty text returns early because the API treats a length of 0 as an error.
    if (text.empty()) return {};
    // An explicit length, not -1, keeps a terminating null out of the size.
    const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(size > 0 ? size : 0), L'\0');
    if (size > 0) MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
    return wide;
}

inline std::string narrow(std::wstring_view text) {
    if (text.empty()) return {};
    const int size =
        WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
    if (size > 0) {
        WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size, nullptr, nullptr);
    }
    return out;
}

}  // namespace wrenlet
