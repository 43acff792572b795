// Windows: the system fonts folder, in a fixed order per role; failing that, the face GDI maps
// the role's name to, read back from GDI.
#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include "render/font_candidates.hpp"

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
