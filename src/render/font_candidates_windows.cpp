// Windows: the system fonts folder, in a fixed order per role; failing that, the face GDI maps
// the role's name to, read back from GDI.
#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include "render/font_candidates.hpp"
#include "render/font_fallback.hpp"

#include <algorithm>
#include <cwctype>

namespace wrenlet {
namespace {

// GetFontData's table tag for a whole font collection (.ttc), in the byte order it wants.
constexpr DWORD collection_tag = 0x66637474;  // 'ttcf'

struct FontHandle {
    HFONT font;
    ~FontHandle() {
        if (font) DeleteObject(font);
    }
};
struct MemoryDc {
    HDC dc;
    ~MemoryDc() {
        if (dc) DeleteDC(dc);
    }
};

std::optional<std::string> read_font_data(HDC dc, DWORD table) {
    const DWORD size = GetFontData(dc, table, 0, nullptr, 0);
    if (size == GDI_ERROR || size == 0) return std::nullopt;
    std::string bytes(size, '\0');
    if (GetFontData(dc, table, 0, bytes.data(), size) != size) return std::nullopt;
    return bytes;
}

// The system's Fonts folder wherever Windows lives (not always C:\Windows), as a wide path.
std::filesystem::path fonts_folder() {
    PWSTR found = nullptr;
    std::filesystem::path folder = L"C:\\Windows\\Fonts";
    if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_Fonts, 0, nullptr, &found)) && found) folder = found;
    CoTaskMemFree(found);
    return folder;
}

}  // namespace

std::vector<std::filesystem::path> font_candidates(FontRole role) {
    static const std::filesystem::path fonts = fonts_folder();
    switch (role) {
        case FontRole::Title:
            return {fonts / "seguisb.ttf", fonts / "segoeui.ttf", fonts / "arial.ttf", fonts / "tahoma.ttf"};
        case FontRole::Body:
        case FontRole::Footer: return {fonts / "segoeui.ttf", fonts / "arial.ttf", fonts / "tahoma.ttf"};
        case FontRole::Symbol:
            return {fonts / "seguisym.ttf", fonts / "segoeui.ttf", fonts / "arial.ttf", fonts / "tahoma.ttf"};
    }
    return {};
}

namespace {

// Windows' own fonts for each script, best first, then the Noto files a user (or a test
// machine) may have installed.
std::vector<const wchar_t*> script_fonts(char32_t c) {
    const auto in = [c](char32_t first, char32_t last) { return c >= first && c <= last; };
    if (emoji_presentation(c)) return {L"seguiemj.ttf", L"NotoColorEmoji.ttf", L"seguisym.ttf"};
    if (in(0x3040, 0x30FF) || in(0x31F0, 0x31FF) || in(0xFF65, 0xFF9F)) {  // kana
        return {L"YuGothM.ttc", L"meiryo.ttc", L"msgothic.ttc", L"NotoSansCJK-Regular.ttc"};
    }
    if (in(0x1100, 0x11FF) || in(0x3130, 0x318F) || in(0xAC00, 0xD7AF)) {  // hangul
        return {L"malgun.ttf", L"gulim.ttc", L"NotoSansCJK-Regular.ttc"};
    }
    if (in(0x2E80, 0x2FFF) || in(0x3000, 0x303F) || in(0x3400, 0x4DBF) || in(0x4E00, 0x9FFF) || in(0xF900, 0xFAFF) ||
        in(0xFF00, 0xFFEF) || in(0x20000, 0x3134F)) {  // Han, CJK punctuation, full-width forms
        return {L"msyh.ttc", L"YuGothM.ttc", L"msjh.ttc", L"meiryo.ttc", L"simsun.ttc", L"NotoSansCJK-Regular.ttc"};
    }
    if (in(0x0590, 0x05FF) || in(0xFB1D, 0xFB4F)) return {L"segoeui.ttf", L"NotoSansHebrew-Regular.ttf"};
    if (in(0x0600, 0x06FF) || in(0x0750, 0x077F) || in(0x08A0, 0x08FF) || in(0xFB50, 0xFDFF) || in(0xFE70, 0xFEFF)) {
        return {L"segoeui.ttf", L"NotoSansArabic-Regular.ttf", L"NotoNaskhArabic-Regular.ttf"};
    }
    if (in(0x0900, 0x0DFF)) {  // Devanagari to Sinhala
        return {L"Nirmala.ttf", L"NotoSansDevanagari-Regular.ttf", L"NotoSansBengali-Regular.ttf",
                L"NotoSansTamil-Regular.ttf", L"NotoSansGurmukhi-Regular.ttf", L"NotoSansGujarati-Regular.ttf",
                L"NotoSansTelugu-Regular.ttf", L"NotoSansKannada-Regular.ttf", L"NotoSansMalayalam-Regular.ttf"};
    }
    if (in(0x0E00, 0x0EFF)) return {L"LeelawUI.ttf", L"NotoSansThai-Regular.ttf", L"NotoSansLao-Regular.ttf"};
    if (in(0x1200, 0x139F) || in(0x07C0, 0x07FF)) return {L"ebrima.ttf", L"NotoSansEthiopic-Regular.ttf"};
    return {L"segoeui.ttf", L"seguisym.ttf", L"arial.ttf", L"NotoSans-Regular.ttf", L"NotoSansSymbols2-Regular.ttf"};
}

bool font_file_name(const std::filesystem::path& path) {
    std::wstring extension = path.extension().wstring();
    for (auto& ch : extension) ch = static_cast<wchar_t>(towlower(ch));
    return extension == L".ttf" || extension == L".ttc" || extension == L".otf";
}

}  // namespace

std::vector<FontFile> fallback_candidates(char32_t c) {
    static const std::filesystem::path fonts = fonts_folder();
    std::vector<FontFile> files;
    for (const wchar_t* name : script_fonts(c)) {
        // Collections hold one face per language or weight; the first few cover the common ones.
        for (unsigned index = 0; index < 4; ++index) files.push_back(FontFile{fonts / name, index});
    }
    // An emoji the emoji fonts lack (the newest ones, on Windows 10) is in no text font either:
    // looking through every installed file for it would open hundreds of them while every other
    // popup's text waits for the fallback.
    if (c >= 0x1F000 && emoji_presentation(c)) return files;
    // Then any installed font (the first face of each file), in name order; the folder is
    // listed once, as the callers remember their answers for the whole process anyway.
    static const std::vector<std::filesystem::path> installed = [] {
        std::error_code ec;
        std::vector<std::filesystem::path> found;
        for (auto it = std::filesystem::directory_iterator(fonts, ec); !ec && it != std::filesystem::directory_iterator();
             it.increment(ec)) {
            if (font_file_name(it->path())) found.push_back(it->path());
        }
        std::sort(found.begin(), found.end());
        return found;
    }();
    for (const auto& path : installed) files.push_back(FontFile{path, 0});
    return files;
}

std::optional<std::string> system_font_bytes(FontRole role) {
    const wchar_t* face = role == FontRole::Symbol ? L"Segoe UI Symbol" : L"Segoe UI";
    const int weight = role == FontRole::Title ? FW_SEMIBOLD : FW_NORMAL;
    const FontHandle font{CreateFontW(-16, 0, 0, 0, weight, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_TT_ONLY_PRECIS,
                                      CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, DEFAULT_PITCH | FF_SWISS, face)};
    if (!font.font) return std::nullopt;
    const MemoryDc memory{CreateCompatibleDC(nullptr)};
    if (!memory.dc) return std::nullopt;
    const HGDIOBJ previous = SelectObject(memory.dc, font.font);
    // A face from a collection answers only for the whole file; a single face for table 0.
    auto bytes = read_font_data(memory.dc, collection_tag);
    if (!bytes) bytes = read_font_data(memory.dc, 0);
    SelectObject(memory.dc, previous);
    return bytes;
}

}  // namespace wrenlet
