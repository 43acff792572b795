// Lists the visible top-level windows of one window class, as Windows sees them, one per line:
// "title<TAB>left<TAB>top<TAB>width<TAB>height<TAB>style<TAB>exstyle" (styles in hex). The
// end-to-end tests use it where the X side cannot tell (Wine gives unmanaged windows no name).
//   window_probe.exe CLASS
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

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
    std::printf("%ls\t%ld\t%ld\t%ld\t%ld\t%08lx\t%08lx\n", title, rect.left, rect.top, rect.right - rect.left,
                rect.bottom - rect.top, static_cast<unsigned long>(GetWindowLongW(window, GWL_STYLE)),
                static_cast<unsigned long>(GetWindowLongW(window, GWL_EXSTYLE)));
    return TRUE;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: window_probe CLASS\n");
        return 2;
    }
    Query query{argv[1]};
    EnumWindows(visit, reinterpret_cast<LPARAM>(&query));
    std::printf("screen\t%d\t%d\n", GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN));
    return 0;
}
