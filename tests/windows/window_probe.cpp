// What the end-to-end tests cannot see from the X side, printed as UTF-8 (Wine's own tools
// print through the console code page, which turns a Cyrillic path into question marks).
//   window_probe.exe CLASS      the visible top-level windows of one window class, one per line:
//                               "title<TAB>left<TAB>top<TAB>width<TAB>height<TAB>style<TAB>exstyle"
//                               (styles in hex), then "screen<TAB>width<TAB>height"
//   window_probe.exe --run-value   the program's value under the current user's Run key, or
//                               status 1 when there is none
//   window_probe.exe --record FILE ADDRESS   appends ADDRESS to FILE (a stand-in default browser)
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

void print_utf8(const std::wstring& text) {
    const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                         nullptr, nullptr);
    std::string bytes(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
    if (size > 0) {
        WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), bytes.data(), size, nullptr,
                            nullptr);
    }
    std::fwrite(bytes.data(), 1, bytes.size(), stdout);
}

struct Query {
    std::wstring window_class;
};

BOOL CALLBACK visit(HWND window, LPARAM data) {
    const auto& query = *reinterpret_cast<const Query*>(data);
    wchar_t class_name[256];
    if (!GetClassNameW(window, class_name, 256) || query.window_class != class_name) return TRUE;
    if (!IsWindowVisible(window)) return TRUE;
    wchar_t title[256] = L"";
    GetWindowTextW(window, title, 256);
    RECT rect{};
    GetWindowRect(window, &rect);
    print_utf8(title);
    std::printf("\t%ld\t%ld\t%ld\t%ld\t%08lx\t%08lx\n", rect.left, rect.top, rect.right - rect.left,
                rect.bottom - rect.top, static_cast<unsigned long>(GetWindowLongW(window, GWL_STYLE)),
                static_cast<unsigned long>(GetWindowLongW(window, GWL_EXSTYLE)));
    return TRUE;
}

int run_value() {
    wchar_t value[4096];
    DWORD size = sizeof(value);
    if (RegGetValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Run", L"WrenletPopup",
                     RRF_RT_REG_SZ, nullptr, value, &size) != ERROR_SUCCESS) {
        return 1;
    }
    print_utf8(value);
    std::printf("\n");
    return 0;
}

}  // namespace

// Stands in for the default browser: writes the address it was asked to open, as UTF-8, on a
// line of its own at the end of FILE.
int record_address(const wchar_t* file, const wchar_t* address) {
    FILE* out = _wfopen(file, L"ab");
    if (!out) return 1;
    const int size = WideCharToMultiByte(CP_UTF8, 0, address, -1, nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<std::size_t>(size > 0 ? size - 1 : 0), '\0');
    if (size > 1) WideCharToMultiByte(CP_UTF8, 0, address, -1, text.data(), size, nullptr, nullptr);
    std::fprintf(out, "%s\n", text.c_str());
    std::fclose(out);
    return 0;
}

int wmain(int argc, wchar_t** argv) {
    if (argc == 4 && std::wstring(argv[1]) == L"--record") return record_address(argv[2], argv[3]);
    if (argc != 2) {
        std::fprintf(stderr, "usage: window_probe CLASS | --run-value | --record FILE ADDRESS\n");
        return 2;
    }
    if (std::wstring(argv[1]) == L"--run-value") return run_value();
    // Real pixels, as the per-monitor aware program places its windows: an unaware probe would
    // be shown coordinates scaled back to 96 dpi.
    SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
    Query query{argv[1]};
    EnumWindows(visit, reinterpret_cast<LPARAM>(&query));
    std::printf("screen\t%d\t%d\n", GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN));
    std::fflush(stdout);
    return 0;
}
