// Windows: the popup as a layered window on its own thread. Each 16 ms tick whose frame differs
// from the one shown draws it and hands the part that changed (see changed_box) to
// UpdateLayeredWindowIndirect together with the window's position, so content and glide change
// in one step.
// The program is per-monitor DPI aware: the popup is drawn at the scale of the primary monitor
// (the same quarter steps as on Linux) inside that monitor's work area, and follows both when
// they change while it shows.
#include <windows.h>
#include <shellapi.h>
#include <shellscalingapi.h>
#include <objbase.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <iterator>
#include <memory>
#include <optional>
#include <utility>

#include "popup/frame_renderer.hpp"
#include "popup/hover_hold.hpp"
#include "popup/popup_gate.hpp"
#include "popup/popup_placement.hpp"
#include "popup/popup_scale.hpp"
#include "popup/popup_stack.hpp"
#include "popup/popup_timeline.hpp"
#include "popup/popup_window.hpp"
#include "render/raster.hpp"
#include "util/log.hpp"

namespace wrenlet {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const wchar_t* popup_class = L"WrenletPopupWindowClass";
constexpr UINT_PTR tick_timer = 1;
// Posted by another popup's thread when the stack changed.
constexpr UINT stack_message = WM_APP + 1;
constexpr DWORD popup_ex_style = WS_EX_TOPMOST | WS_EX_TOOLWINDOW | WS_EX_LAYERED | WS_EX_NOACTIVATE;  // 0x08080088
constexpr DWORD popup_style = WS_POPUP | WS_VISIBLE;                                                  // 0x90000000
static_assert(popup_ex_style == 0x08080088 && popup_style == 0x90000000);

// Where popups go: the primary monitor's work area (the screen less the taskbar, on whichever
// edge it is), and the scale of that monitor.
struct Placement {
    ScreenRect area;
    float scale = 1.0f;
};

ScreenRect to_screen_rect(const RECT& r) { return ScreenRect{r.left, r.top, r.right - r.left, r.bottom - r.top}; }

Placement read_placement() {
    const HMONITOR monitor = MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY);
    MONITORINFO info{};
    info.cbSize = sizeof info;
    ScreenRect whole{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
    std::optional<ScreenRect> work;
    if (monitor && GetMonitorInfoW(monitor, &info)) {
        whole = to_screen_rect(info.rcMonitor);
        work = to_screen_rect(info.rcWork);
    }
    UINT dpi_x = 0, dpi_y = 0;
    if (!monitor || GetDpiForMonitor(monitor, MDT_EFFECTIVE_DPI, &dpi_x, &dpi_y) != S_OK) dpi_x = GetDpiForSystem();
    return Placement{popup_area(whole, work), popup_scale_for_dpi(dpi_x)};
}

// The bitmap frames are drawn into, made once per window and size: a memory DC with a
// top-down 32-bit DIB section selected into it, freed with the window.
class FrameBitmap {
public:
    FrameBitmap(int width, int height) : width_(width), height_(height) {
        memory_ = CreateCompatibleDC(nullptr);
        BITMAPINFO info{};
        info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
        info.bmiHeader.biWidth = width;
        info.bmiHeader.biHeight = -height;  // rows top-down, as the surface keeps them
        info.bmiHeader.biPlanes = 1;
        info.bmiHeader.biBitCount = 32;
        info.bmiHeader.biCompression = BI_RGB;
        if (memory_) bitmap_ = CreateDIBSection(memory_, &info, DIB_RGB_COLORS, &bits_, nullptr, 0);
        if (bitmap_) previous_ = SelectObject(memory_, bitmap_);
    }
    ~FrameBitmap() {
        if (previous_) SelectObject(memory_, previous_);
        if (bitmap_) DeleteObject(bitmap_);
        if (memory_) DeleteDC(memory_);
    }
    FrameBitmap(const FrameBitmap&) = delete;
    FrameBitmap& operator=(const FrameBitmap&) = delete;

    bool ready() const { return bits_ != nullptr && previous_ != nullptr; }
    HDC dc() const { return memory_; }
    SIZE size() const { return SIZE{width_, height_}; }
    // Copies the rows of `box` from the surface (of the bitmap's size).
    void fill(const PopupSurface& surface, const SurfaceBox& box) {
        const std::size_t row = static_cast<std::size_t>(width_) * 4;
        for (int y = box.y; y < box.y + box.height; ++y) {
            const std::size_t at = static_cast<std::size_t>(y) * row + static_cast<std::size_t>(box.x) * 4;
            std::memcpy(static_cast<std::uint8_t*>(bits_) + at, surface.bytes().data() + at,
                        static_cast<std::size_t>(box.width) * 4);
        }
    }

private:
    int width_;
    int height_;
    HDC memory_ = nullptr;
    HBITMAP bitmap_ = nullptr;
    HGDIOBJ previous_ = nullptr;
    void* bits_ = nullptr;
};

struct SentPlace {
    POINT position;
    SIZE size;
};

// What a popup window keeps between frames: what it was asked to show, its view, where it goes,
// the surface it draws into, the bitmap the frame goes on screen from, and the frame last shown.
struct WindowData {
    WindowData(PopupRequest asked, PopupView popup, Placement where)
        : request(std::move(asked)), view(std::move(popup)), placement(where),
          surface(std::make_unique<PopupSurface>(view.width(), view.height())),
          bitmap(std::make_unique<FrameBitmap>(view.width(), view.height())) {}
    PopupRequest request;
    PopupView view;
    Placement placement;
    std::unique_ptr<PopupSurface> surface;
    std::unique_ptr<FrameBitmap> bitmap;
    std::optional<FrameTiming> shown;
    std::optional<SentPlace> sent;  // the place and size last given to the system
    bool resting = false;  // the timer waits for the fade-out rather than ticking
    HoverHold hold;        // the pointer over the popup holds its timeline
    bool tracking_leave = false;
    std::optional<StackedPopup> stacked;  // in the stack from creation to destruction
};

// The creation parameter: the window takes the data over in WM_NCCREATE, and from then on frees
// it with its last message, even when creation fails later.
struct Creation {
    WindowData* data = nullptr;
    bool adopted = false;
};

WindowData* data_of(HWND window) { return reinterpret_cast<WindowData*>(GetWindowLongPtrW(window, GWLP_USERDATA)); }

std::int64_t real_elapsed(const WindowData& data) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - data.view.start).count();
}

// Draws the frame for now and puts it on the screen; false when the popup should end. The
// still middle of a popup's life is one frame: sent once, then left to the system to show.
bool present_frame(HWND window) {
    WindowData* data = data_of(window);
    if (!data || !data->bitmap->ready()) return false;
    const auto elapsed = data->hold.timeline_ms(real_elapsed(*data));
    const ScreenRect& area = data->placement.area;
    const float scale = data->view.scale;
    if (!data->stacked) return false;
    const auto next = data->stacked->frame(elapsed, area.height, scale);
    if (!next || next->finished) return false;
    const FrameTiming timing = as_drawn(data->view, *next);
    if (data->shown && same_frame(*data->shown, timing)) {
        // Nothing changes until the fade-out: one timer for the whole still part (later by as
        // long as the pointer held it; none while the pointer is over it).
        if (data->stacked->resting(elapsed, shows_picture(data->view)) && !data->resting) {
            if (const auto wake = data->hold.real_ms_at(still_until_ms)) {
                SetTimer(window, tick_timer, static_cast<UINT>(std::max<std::int64_t>(1, *wake - real_elapsed(*data))),
                         nullptr);
            } else {
                KillTimer(window, tick_timer);
            }
            data->resting = true;
        }
        return true;
    }
    if (data->resting) {
        SetTimer(window, tick_timer, popup_tick_ms, nullptr);
        data->resting = false;
    }
    const SurfaceBox whole = whole_surface(data->view);
    SurfaceBox changed = changed_box(data->view, data->shown, timing);

    POINT position{popup_x(area, timing, scale), popup_y(area, timing, scale)};
    SIZE size = data->bitmap->size();
    // Gliding in from the right, the part past the work area's edge is left out rather than
    // drawn onto the next monitor or a taskbar at the right.
    size.cx = std::max(1, visible_width(area, position.x, size.cx));
    const bool moved = !data->sent || data->sent->position.x != position.x || data->sent->position.y != position.y;
    // A new size takes all of the content again.
    if (!data->sent || data->sent->size.cx != size.cx || data->sent->size.cy != size.cy) changed = whole;
    if (changed.empty() && !moved) {
        data->shown = timing;
        return true;
    }
    POINT origin{0, 0};
    BLENDFUNCTION blend{AC_SRC_OVER, 0, 255, AC_SRC_ALPHA};
    // Only what changed goes to the system: all of the frame while it fades, the picture's slot
    // while it rises, nothing but the place when the stack moves it. Each update costs the
    // system a copy and a blend of what it is given (under Wine a round of its server too).
    RECT dirty{changed.x, changed.y, changed.x + changed.width, changed.y + changed.height};
    if (!changed.empty()) {
        render_frame(data->view, timing.opacity, timing.picture_progress, *data->surface);
        data->bitmap->fill(*data->surface, changed);
    }
    UPDATELAYEREDWINDOWINFO update{};
    update.cbSize = sizeof update;
    update.pptDst = moved ? &position : nullptr;
    update.psize = changed == whole ? &size : nullptr;
    update.hdcSrc = changed.empty() ? nullptr : data->bitmap->dc();
    update.pptSrc = changed.empty() ? nullptr : &origin;
    update.pblend = &blend;
    update.dwFlags = ULW_ALPHA;
    update.prcDirty = changed.empty() || changed == whole ? nullptr : &dirty;
    if (!UpdateLayeredWindowIndirect(window, &update)) return false;
    data->sent = SentPlace{position, size};
    data->shown = timing;
    return true;
}

// The monitor's scale or work area changed while the popup shows (a new scaling setting, the
// taskbar moved or resized, a monitor added): redraw at the new scale in the new place, at the
// same moment of the popup's life. False when the popup cannot go on.
bool follow_placement(HWND window) {
    WindowData* data = data_of(window);
    if (!data) return false;
    const Placement now = read_placement();
    data->placement.area = now.area;
    if (now.scale != data->view.scale) {
        auto view = prepare_popup(data->request, now.scale);
        if (!view) return false;
        view->start = data->view.start;
        auto bitmap = std::make_unique<FrameBitmap>(view->width(), view->height());
        if (!bitmap->ready()) return false;
        data->view = std::move(*view);
        data->placement.scale = now.scale;
        data->surface = std::make_unique<PopupSurface>(data->view.width(), data->view.height());
        data->bitmap = std::move(bitmap);
    }
    data->shown.reset();  // the same moment, drawn anew
    data->sent.reset();
    return present_frame(window);
}

// Ends the popup when a frame could not go on screen.
void end_unless(HWND window, bool went_on) {
    if (went_on) return;
    KillTimer(window, tick_timer);
    DestroyWindow(window);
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
            if (WindowData* data = data_of(window)) {
                data->stacked.emplace(data->view.request.kind, [window] { PostMessageW(window, stack_message, 0, 0); });
            }
            (void)present_frame(window);  // the first frame goes in before the window shows
            SetTimer(window, tick_timer, popup_tick_ms, nullptr);
            return 0;
        case stack_message:
            // Another popup came or went: move or fade now, and tick while doing so.
            if (WindowData* data = data_of(window); data && data->resting) {
                SetTimer(window, tick_timer, popup_tick_ms, nullptr);
                data->resting = false;
            }
            end_unless(window, present_frame(window));
            return 0;
        case WM_DPICHANGED:
        case WM_DISPLAYCHANGE:
            end_unless(window, follow_placement(window));
            return 0;
        case WM_SETTINGCHANGE:
            if (wparam == SPI_SETWORKAREA) end_unless(window, follow_placement(window));
            return 0;
        case WM_MOUSEMOVE:
            // The pointer came over the popup: hold it, and hear when the pointer leaves.
            if (WindowData* data = data_of(window); data && !data->tracking_leave) {
                TRACKMOUSEEVENT track{sizeof(TRACKMOUSEEVENT), TME_LEAVE, window, 0};
                data->tracking_leave = TrackMouseEvent(&track) != FALSE;
                data->hold.pointer_over(true, real_elapsed(*data));
                data->resting = false;  // the still part's timer no longer holds
                end_unless(window, present_frame(window));
            }
            return 0;
        case WM_MOUSELEAVE:
            // One second from now the popup runs on: tick again to follow it.
            if (WindowData* data = data_of(window)) {
                data->tracking_leave = false;
                data->hold.pointer_over(false, real_elapsed(*data));
                data->resting = false;
                SetTimer(window, tick_timer, popup_tick_ms, nullptr);
            }
            return 0;
        case WM_TIMER:
            // Ticks follow the clock, not their count: a late tick skips frames.
            if (wparam == tick_timer) end_unless(window, present_frame(window));
            return 0;
        case WM_PAINT:
            ValidateRect(window, nullptr);  // the content comes only from the frames
            return 0;
        case WM_ERASEBKGND:
            return 1;
        case WM_DESTROY:
            // Out of the stack before the handle goes: no wake-up is posted to it any more.
            if (WindowData* data = data_of(window)) data->stacked.reset();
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

Result<void> check_popup_display() { return {}; }  // layered windows need nothing more

namespace {

// The shell's state is read through COM, which wants the calling thread (a popup's own) in an
// apartment: joined once per thread, left when the thread ends.
class ComOnThisThread {
public:
    ComOnThisThread() : joined_(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE))) {}
    ~ComOnThisThread() {
        if (joined_) CoUninitialize();
    }
    ComOnThisThread(const ComOnThisThread&) = delete;
    ComOnThisThread& operator=(const ComOnThisThread&) = delete;

private:
    bool joined_;
};

std::optional<int> notification_state() {
    static thread_local ComOnThisThread com;
    QUERY_USER_NOTIFICATION_STATE state{};
    const HRESULT read = SHQueryUserNotificationState(&state);
    if (read == S_OK) return static_cast<int>(state);
    static std::atomic<bool> said{false};
    if (!said.exchange(true)) {
        log::err(fmt::format("[POPUP] the notification state cannot be read (HRESULT 0x{:08X}); only a window that "
                             "covers its monitor counts as full screen",
                             static_cast<unsigned long>(read)));
    }
    return std::nullopt;
}

ScreenRect screen_rect(const RECT& r) { return ScreenRect{r.left, r.top, r.right - r.left, r.bottom - r.top}; }

// The foreground window and the monitor the popups go to (the primary one); nothing when there
// is no such window, or it is the desktop or the taskbar, which cover a monitor without being
// anything to keep away from. A film full screen on another monitor leaves the popups' corner
// free.
std::optional<std::pair<ScreenRect, ScreenRect>> foreground_and_monitor() {
    const HWND window = GetForegroundWindow();
    if (!window || window == GetDesktopWindow() || window == GetShellWindow()) return std::nullopt;
    wchar_t name[64] = {};
    GetClassNameW(window, name, static_cast<int>(std::size(name)));
    for (const wchar_t* shell : {L"Progman", L"WorkerW", L"Shell_TrayWnd", L"Shell_SecondaryTrayWnd"}) {
        if (std::wcscmp(name, shell) == 0) return std::nullopt;
    }
    RECT bounds{};
    if (!GetWindowRect(window, &bounds)) return std::nullopt;
    MONITORINFO monitor{};
    monitor.cbSize = sizeof monitor;
    if (!GetMonitorInfoW(MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY), &monitor)) return std::nullopt;
    return std::pair{screen_rect(bounds), screen_rect(monitor.rcMonitor)};
}

}  // namespace

bool active_window_is_full_screen() {
    const auto state = notification_state();
    const auto looked = foreground_and_monitor();
    return windows_full_screen(state, looked ? std::optional(looked->first) : std::nullopt,
                               looked ? looked->second : ScreenRect{});
}

Result<void> run_popup(PopupRequest request) {
    const HINSTANCE instance = GetModuleHandleW(nullptr);
    if (!instance) return fail("GetModuleHandleW failed");
    WNDCLASSW window_class{};
    window_class.lpfnWndProc = popup_procedure;
    window_class.hInstance = instance;
    window_class.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
    window_class.lpszClassName = popup_class;
    RegisterClassW(&window_class);  // fails harmlessly when another popup registered it

    const Placement placement = read_placement();
    auto view = prepare_popup(request, placement.scale, PictureLoad::after_the_first_frame);
    if (!view) return fail(view.error());
    const int width = view->width(), height = view->height();
    auto data = std::make_unique<WindowData>(std::move(request), std::move(*view), placement);
    if (!data->bitmap->ready()) return fail("cannot create the popup bitmap");

    Creation creation{data.get(), false};
    const HWND window = CreateWindowExW(popup_ex_style, popup_class, L"Wrenlet Popup", popup_style,
                                        popup_x(placement.area, FrameTiming{}, placement.scale),
                                        popup_y(placement.area, placement.scale), width, height, nullptr, nullptr,
                                        instance, &creation);
    if (creation.adopted) (void)data.release();
    if (!window) return fail("CreateWindowExW failed");
    ShowWindow(window, SW_SHOWNOACTIVATE);
    // On screen already, transparent: the cover is in by the next tick, which then draws all of
    // the frame anew (the cover may have changed the panel's colour).
    if (WindowData* shown = data_of(window)) {
        load_picture_later(shown->view);
        shown->shown.reset();
    }

    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    return {};
}

}  // namespace wrenlet
