// Windows: the popup as a layered window on its own thread. Each 16 ms tick draws a whole
// frame into a top-down 32-bit DIB section and hands it to UpdateLayeredWindow together with
// the window's position, so content and glide change in one step.
#include <windows.h>

#include <chrono>
#include <cstring>
#include <memory>

#include "ui/popup_state.hpp"
#include "ui/popup_timeline.hpp"
#include "ui/popup_window.hpp"
#include "ui/raster.hpp"

namespace wrenlet {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const wchar_t* popup_class = L"WrenletPopupWindowClass";
constexpr UINT_PTR tick_timer = 1;
constexpr DWORD popup_ex_style = WS_EX_TOPMOST | WS_EX_TOOLWINDOW | WS_EX_LAYERED | WS_EX_NOACTIVATE;  // 0x08080088
constexpr DWORD popup_style = WS_POPUP | WS_VISIBLE;                                                  // 0x90000000
static_assert(popup_ex_style == 0x08080088 && popup_style == 0x90000000);

constexpr int width = PopupSurface::popup_width;
constexpr int height = PopupSurface::popup_height;

// What a popup window keeps between frames: its view and the surface it draws into.
struct WindowData {
    PopupView view;
    PopupSurface surface;
};

// The creation parameter: the window takes the data over in WM_NCCREATE, and from then on frees
// it with its last message, even when creation fails later.
struct Creation {
    WindowData* data = nullptr;
    bool adopted = false;
};

WindowData* data_of(HWND window) { return reinterpret_cast<WindowData*>(GetWindowLongPtrW(window, GWLP_USERDATA)); }

// Draws the frame for now and puts it on the screen; false when the popup should end.
bool present_frame(HWND window) {
    WindowData* data = data_of(window);
    if (!data) return false;
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - data->view.start).count();
    const FrameTiming timing = frame_timing(elapsed);
    if (timing.finished) return false;
    render_frame(data->view, timing.opacity, timing.picture_progress, data->surface);

    const HDC screen = GetDC(nullptr);
    if (!screen) return false;
    const HDC memory = CreateCompatibleDC(screen);
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = -height;  // rows top-down, as the surface keeps them
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    const HBITMAP bitmap = memory ? CreateDIBSection(screen, &info, DIB_RGB_COLORS, &bits, nullptr, 0) : nullptr;
    if (!memory || !bitmap || !bits) {
        if (bitmap) DeleteObject(bitmap);
        if (memory) DeleteDC(memory);
        ReleaseDC(nullptr, screen);
        return false;
    }
    const HGDIOBJ previous = SelectObject(memory, bitmap);
    std::memcpy(bits, data->surface.bytes().data(), data->surface.bytes().size());

    POINT position{popup_x(GetSystemMetrics(SM_CXSCREEN), timing), popup_y(GetSystemMetrics(SM_CYSCREEN))};
    SIZE size{width, height};
    POINT origin{0, 0};
    BLENDFUNCTION blend{AC_SRC_OVER, 0, 255, AC_SRC_ALPHA};
    const BOOL updated = UpdateLayeredWindow(window, screen, &position, &size, memory, &origin, 0, &blend, ULW_ALPHA);

    SelectObject(memory, previous);
    DeleteObject(bitmap);
    DeleteDC(memory);
    ReleaseDC(nullptr, screen);
    return updated != FALSE;
}

LRESULT CALLBACK popup_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
        case WM_NCCREATE: {
            const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
            auto* creation = static_cast<Creation*>(create->lpCreateParams);
            if (!creation || !creation->data) return FALSE;
            SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(creation->data));
            creation->adopted = true;
            // The default handling is what gives the window its title.
            return DefWindowProcW(window, message, wparam, lparam);
        }
        case WM_CREATE:
            (void)present_frame(window);  // the first frame goes in before the window shows
            SetTimer(window, tick_timer, popup_tick_ms, nullptr);
            return 0;
        case WM_TIMER:
            // Ticks follow the clock, not their count: a late tick skips frames.
            if (wparam == tick_timer && !present_frame(window)) {
                KillTimer(window, tick_timer);
                DestroyWindow(window);
            }
            return 0;
        case WM_PAINT:
            ValidateRect(window, nullptr);  // the content comes only from the frames
            return 0;
        case WM_ERASEBKGND:
            return 1;
        case WM_DESTROY:
            PostQuitMessage(0);
            return 0;
        case WM_NCDESTROY:
            if (WindowData* data = data_of(window)) {
                SetWindowLongPtrW(window, GWLP_USERDATA, 0);
                delete data;
            }
            return 0;
        default:
            return DefWindowProcW(window, message, wparam, lparam);
    }
}

}  // namespace

Result<void> run_popup(PopupRequest request) {
    const HINSTANCE instance = GetModuleHandleW(nullptr);
    if (!instance) return fail("GetModuleHandleW failed");
    WNDCLASSW window_class{};
    window_class.lpfnWndProc = popup_procedure;
    window_class.hInstance = instance;
    window_class.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
    window_class.lpszClassName = popup_class;
    RegisterClassW(&window_class);  // fails harmlessly when another popup registered it

    auto view = prepare_popup(std::move(request));
    if (!view) return fail(view.error());
    auto data = std::make_unique<WindowData>(WindowData{std::move(*view), PopupSurface{}});

    Creation creation{data.get(), false};
    const HWND window = CreateWindowExW(popup_ex_style, popup_class, L"Wrenlet Popup", popup_style,
                                        popup_x(GetSystemMetrics(SM_CXSCREEN), FrameTiming{}),
                                        popup_y(GetSystemMetrics(SM_CYSCREEN)), width, height, nullptr, nullptr,
                                        instance, &creation);
    if (creation.adopted) (void)data.release();
    if (!window) return fail("CreateWindowExW failed");
    ShowWindow(window, SW_SHOWNOACTIVATE);

    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    return {};
}

}  // namespace wrenlet
