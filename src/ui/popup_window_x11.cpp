// The popup on X11, through XCB: one connection, one window and one tick per popup thread, so
// an X error only ever concerns the popup that caused it.
#include <poll.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "ui/popup_state.hpp"
#include "ui/popup_timeline.hpp"
#include "ui/popup_window.hpp"

namespace wrenlet {
namespace {

using Clock = std::chrono::steady_clock;

// `xcb_connect` returns an object even when it fails, and that object must be released too, so the
// early returns rely on this deleter.
struct ConnectionCloser {
    void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};
using Connection = std::unique_ptr<xcb_connection_t, ConnectionCloser>;

// Owns a reply that XCB allocated with malloc; a null reply is fine to free. Do not copy one,
// since both copies would free the same memory.
template <class T>
struct Reply {
    T* value = nullptr;
    ~Reply() { std::free(value); }
};

// Waits for the server's answer. The 0 asks it to create the name if it does not exist yet, so
// `XCB_ATOM_NONE` comes back only when the request failed.
xcb_atom_t atom(xcb_connection_t* c, std::string_view name) {
    Reply<xcb_intern_atom_reply_t> reply{
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(name.size()), name.data()), nullptr)};
    return reply.value ? reply.value->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
}

// The 32-bit TrueColor visual whose pixels are exactly our B, G, R, A bytes.
xcb_visualtype_t* argb_visual(xcb_screen_t* screen) {
    for (auto depths = xcb_screen_allowed_depths_iterator(screen); depths.rem; xcb_depth_next(&depths)) {
        if (depths.data->depth != 32) continue;
        for (auto visuals = xcb_depth_visuals_iterator(depths.data); visuals.rem; xcb_visualtype_next(&visuals)) {
            const xcb_visualtype_t* v = visuals.data;
            // With these masks a pixel reads 0xAARRGGBB, and the top byte, outside all three
            // masks, carries the alpha. A visual with red and blue swapped would show wrong
            // colours, so it is passed over.
            if (v->_class == XCB_VISUAL_CLASS_TRUE_COLOR && v->red_mask == 0xff0000 && v->green_mask == 0xff00 &&
                v->blue_mask == 0xff) {
                return visuals.data;
            }
        }
    }
    return nullptr;
}

struct ScreenSize {
    int width = 0;
    int height = 0;
};

// Asks for the root window's current geometry, because the sizes in the connection setup are those
// from the time of connecting. Costs a round trip; empty when no reply came.
std::optional<ScreenSize> screen_size(xcb_connection_t* c, xcb_window_t root) {
    Reply<xcb_get_geometry_reply_t> geometry{xcb_get_geometry_reply(c, xcb_get_geometry(c, root), nullptr)};
    if (!geometry.value) return std::nullopt;
    return ScreenSize{geometry.value->width, geometry.value->height};
}

// `count` is in units of `format` bits, not bytes: three atoms at format 32 are a count of 3,
// though they take 12 bytes.
void set_property(xcb_connection_t* c, xcb_window_t w, xcb_atom_t property, xcb_atom_t type, int format,
                  std::uint32_t count, const void* data) {
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, property, type, static_cast<std::uint8_t>(format), count, data);
}

// Marks the window as a notification that stays on top, out of task lists, never focused.
void describe_window(xcb_connection_t* c, xcb_window_t w) {
    const xcb_atom_t utf8 = atom(c, "UTF8_STRING");
    constexpr std::string_view title = "Wrenlet Popup";
    set_property(c, w, atom(c, "_NET_WM_NAME"), utf8, 8, title.size(), title.data());
    set_property(c, w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, title.size(), title.data());
    // WM_CLASS holds two NUL-terminated strings in a row, instance and then class. `sizeof` covers
    // both terminators, 28 bytes; a string length would stop after the first 13.
    constexpr char wm_class[] = "wrenlet_popup\0Wrenlet Popup";
    set_property(c, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8, sizeof wm_class, wm_class);
    const xcb_atom_t type = atom(c, "_NET_WM_WINDOW_TYPE_NOTIFICATION");
    set_property(c, w, atom(c, "_NET_WM_WINDOW_TYPE"), XCB_ATOM_ATOM, 32, 1, &type);
    const xcb_atom_t states[] = {atom(c, "_NET_WM_STATE_ABOVE"), atom(c, "_NET_WM_STATE_SKIP_TASKBAR"),
                                 atom(c, "_NET_WM_STATE_SKIP_PAGER")};
    set_property(c, w, atom(c, "_NET_WM_STATE"), XCB_ATOM_ATOM, 32, 3, states);
    // WM_HINTS: flags = InputHint, input = False.
    const std::uint32_t hints[9] = {1, 0, 0, 0, 0, 0, 0, 0, 0};
    // All nine fields are sent, but the flags mark only the input field as valid, so the other
    // zeros are ignored.
    set_property(c, w, XCB_ATOM_WM_HINTS, XCB_ATOM_WM_HINTS, 32, 9, hints);
}

// Owns the window, its colormap and its graphics context on a borrowed connection, so it must be
// destroyed before that connection closes.
class PopupWindow {
public:
    PopupWindow(xcb_connection_t* c, xcb_screen_t* screen, xcb_visualtype_t* visual)
        : c_(c), root_(screen->root), window_(xcb_generate_id(c)), colormap_(xcb_generate_id(c)),
          gc_(xcb_generate_id(c)) {
        // A window whose visual differs from its parent's needs a colormap made for that visual,
        // or the server refuses to create it.
        xcb_create_colormap(c, XCB_COLORMAP_ALLOC_NONE, colormap_, root_, visual->visual_id);
        // The order must follow the mask bits: background, border, override-redirect, events,
        // colormap. The border pixel has to be given because the default copies from the parent,
        // which fails when the depths differ. Override-redirect keeps the window manager from
        // placing the window.
        const std::uint32_t values[] = {0, 0, 1, XCB_EVENT_MASK_EXPOSURE, colormap_};
        const auto size = screen_size(c, root_).value_or(ScreenSize{screen->width_in_pixels, screen->height_in_pixels});
        const FrameTiming first = frame_timing(0);
        // The checked request waits for the server's verdict, so `created_` is settled when the
        // constructor ends rather than an error turning up later among the events.
        created_ = !xcb_request_check(
            c, xcb_create_window_checked(c, 32, window_, root_, static_cast<std::int16_t>(popup_x(size.width, first)),
                                         static_cast<std::int16_t>(popup_y(size.height)), PopupSurface::popup_width,
                                         PopupSurface::popup_height, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                                         visual->visual_id,
                                         XCB_CW_BACK_PIXEL | XCB_CW_BORDER_PIXEL | XCB_CW_OVERRIDE_REDIRECT |
                                             XCB_CW_EVENT_MASK | XCB_CW_COLORMAP,
                                         values));
        if (!created_) return;
        // The context takes its depth from the window, so the window has to exist first.
        xcb_create_gc(c, gc_, window_, 0, nullptr);
        describe_window(c, window_);
    }
    // The colormap is freed even when the window could not be created. The flush sends the
    // requests, which XCB otherwise only buffers.
    ~PopupWindow() {
        if (created_) {
            xcb_free_gc(c_, gc_);
            xcb_destroy_window(c_, window_);
        }
        xcb_free_colormap(c_, colormap_);
        xcb_flush(c_);
    }
    PopupWindow(const PopupWindow&) = delete;
    PopupWindow& operator=(const PopupWindow&) = delete;

    bool created() const { return created_; }
    void show() {
        xcb_map_window(c_, window_);
        xcb_flush(c_);
    }

    // Moves the window for this frame and replaces its whole content.
    bool present(const PopupSurface& surface, const FrameTiming& timing) {
        // Read anew for each frame, so the popup keeps its place when the resolution changes while
        // it is up.
        const auto size = screen_size(c_, root_);
        if (!size) return false;
        // The protocol carries these as 32-bit words but reads them as signed, so a negative
        // coordinate survives the cast.
        const std::uint32_t position[] = {static_cast<std::uint32_t>(popup_x(size->width, timing)),
                                          static_cast<std::uint32_t>(popup_y(size->height))};
        xcb_configure_window(c_, window_, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, position);
        xcb_put_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, window_, gc_, PopupSurface::popup_width,
                      PopupSurface::popup_height, 0, 0, 0, 32, static_cast<std::uint32_t>(surface.bytes().size()),
                      surface.bytes().data());
        // This only tells whether the requests could be sent. An error the server raises for them
        // arrives later and is found by `drain_events`.
        return xcb_flush(c_) > 0 && !xcb_connection_has_error(c_);
    }

private:
    xcb_connection_t* c_;
    xcb_window_t root_;
    xcb_window_t window_;
    xcb_colormap_t colormap_;
    xcb_gcontext_t gc_;
    bool created_ = false;
};

// Reads what the server sent; false when an error arrived for this popup's requests.
bool drain_events(xcb_connection_t* c) {
    // Other events, exposures included, are simply dropped, since every tick redraws the whole
    // content.
    while (xcb_generic_event_t* event = xcb_poll_for_event(c)) {
        const bool error = event->response_type == 0;
        std::free(event);
        if (error) return false;
    }
    // The poll returns null for a broken connection as well as for an empty queue, so the two are
    // told apart here.
    return !xcb_connection_has_error(c);
}

}  // namespace

// Blocks the calling thread until the popup is over. Problems before the window exists are
// returned as errors; once it is up, any failure just ends it with success.
Result<void> run_popup(PopupRequest request) {
    int screen_number = 0;
    Connection connection(xcb_connect(nullptr, &screen_number));
    if (xcb_connection_has_error(connection.get())) return fail("cannot connect to the X display");
    xcb_connection_t* c = connection.get();
    auto screens = xcb_setup_roots_iterator(xcb_get_setup(c));
    // Steps to the screen the display name selected; if the server has fewer screens, `rem`
    // reaches 0 and the next line gives up.
    for (int i = 0; i < screen_number && screens.rem; ++i) xcb_screen_next(&screens);
    if (!screens.rem) return fail("cannot connect to the X display");
    xcb_visualtype_t* visual = argb_visual(screens.data);
    if (!visual) return fail("the X display has no 32-bit TrueColor visual");

    auto view = prepare_popup(std::move(request));
    if (!view) return fail(view.error());

    // Declared after the connection, so it is destroyed first on every return.
    PopupWindow window(c, screens.data, visual);
    if (!window.created()) return fail("cannot create the popup window");
    PopupSurface surface;
    const auto frame_at = [&](Clock::time_point now) {
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - view->start).count();
        return frame_timing(elapsed);
    };
    // The first frame goes in before the window is shown, so it never appears empty.
    FrameTiming timing = frame_at(Clock::now());
    render_frame(*view, timing.opacity, timing.picture_progress, surface);
    (void)window.present(surface, timing);
    // X need not keep what is drawn into an unmapped window, so the same frame is sent again
    // straight after mapping. Failures here are left for the loop to notice.
    window.show();
    (void)window.present(surface, timing);

    const auto tick = std::chrono::milliseconds(popup_tick_ms);
    auto deadline = Clock::now() + tick;
    const int fd = xcb_get_file_descriptor(c);
    for (;;) {
        // Must come before the wait: XCB may have queued events while reading a reply, and the
        // descriptor would not signal those again.
        if (!drain_events(c)) return {};  // the display refused a request: end quietly
        const auto now = Clock::now();
        if (now < deadline) {
            const auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now);
            timespec timeout{static_cast<time_t>(wait.count() / 1'000'000'000), static_cast<long>(wait.count() % 1'000'000'000)};
            // Timeout, input and interruption are treated alike: the loop goes round and the clock
            // decides what is due.
            pollfd watched{fd, POLLIN, 0};
            ::ppoll(&watched, 1, &timeout, nullptr);
            continue;  // events first, then the tick once its deadline has come
        }
        // Late ticks are skipped, not replayed: the animation follows the clock.
        while (deadline <= now) deadline += tick;
        timing = frame_at(now);
        if (timing.finished) return {};
        render_frame(*view, timing.opacity, timing.picture_progress, surface);
        if (!window.present(surface, timing)) return {};
    }
}

}  // namespace wrenlet
