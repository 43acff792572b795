// The popup on X11, through XCB: one connection, one window and one tick per popup thread, so
// an X error only ever concerns the popup that caused it.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/randr.h>
#include <xcb/shape.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "popup/hover_hold.hpp"
#include "popup/popup_gate.hpp"
#include "popup/popup_placement.hpp"
#include "popup/popup_stack.hpp"
#include "popup/frame_renderer.hpp"
#include "popup/popup_timeline.hpp"
#include "popup/popup_window.hpp"
#include "popup/x_error_rule.hpp"
#include "render/raster.hpp"

namespace wrenlet {
namespace {

using Clock = std::chrono::steady_clock;

struct ConnectionCloser {
    void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};
using Connection = std::unique_ptr<xcb_connection_t, ConnectionCloser>;

template <class T>
struct Reply {
    T* value = nullptr;
    ~Reply() { std::free(value); }
};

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
            if (v->_class == XCB_VISUAL_CLASS_TRUE_COLOR && v->red_mask == 0xff0000 && v->green_mask == 0xff00 &&
                v->blue_mask == 0xff) {
                return visuals.data;
            }
        }
    }
    return nullptr;
}

std::optional<ScreenRect> root_rect(xcb_connection_t* c, xcb_window_t root) {
    Reply<xcb_get_geometry_reply_t> geometry{xcb_get_geometry_reply(c, xcb_get_geometry(c, root), nullptr)};
    if (!geometry.value) return std::nullopt;
    return ScreenRect{0, 0, geometry.value->width, geometry.value->height};
}

std::optional<ScreenRect> crtc_rect(xcb_connection_t* c, xcb_randr_crtc_t crtc, xcb_timestamp_t config_time) {
    if (crtc == XCB_NONE) return std::nullopt;
    Reply<xcb_randr_get_crtc_info_reply_t> info{
        xcb_randr_get_crtc_info_reply(c, xcb_randr_get_crtc_info(c, crtc, config_time), nullptr)};
    if (!info.value || info.value->mode == XCB_NONE || info.value->width == 0 || info.value->height == 0) {
        return std::nullopt;
    }
    return ScreenRect{info.value->x, info.value->y, info.value->width, info.value->height};
}

// The monitors from RandR (primary output's CRTC, lit CRTCs) and the whole screen.
MonitorLayout read_monitors(xcb_connection_t* c, xcb_window_t root, bool randr) {
    MonitorLayout layout;
    layout.screen = root_rect(c, root).value_or(ScreenRect{});
    if (!randr) return layout;
    Reply<xcb_randr_get_screen_resources_current_reply_t> resources{xcb_randr_get_screen_resources_current_reply(
        c, xcb_randr_get_screen_resources_current(c, root), nullptr)};
    if (!resources.value) return layout;
    const xcb_timestamp_t when = resources.value->config_timestamp;
    const xcb_randr_crtc_t* crtcs = xcb_randr_get_screen_resources_current_crtcs(resources.value);
    for (int i = 0; i < xcb_randr_get_screen_resources_current_crtcs_length(resources.value); ++i) {
        if (auto rect = crtc_rect(c, crtcs[i], when)) layout.active.push_back(*rect);
    }
    Reply<xcb_randr_get_output_primary_reply_t> primary{
        xcb_randr_get_output_primary_reply(c, xcb_randr_get_output_primary(c, root), nullptr)};
    if (primary.value && primary.value->output != XCB_NONE) {
        Reply<xcb_randr_get_output_info_reply_t> output{xcb_randr_get_output_info_reply(
            c, xcb_randr_get_output_info(c, primary.value->output, when), nullptr)};
        if (output.value) layout.primary = crtc_rect(c, output.value->crtc, when);
    }
    return layout;
}

// The window manager's work area for the current desktop (_NET_WORKAREA: the screen less its
// panels), when it publishes one.
std::optional<ScreenRect> read_work_area(xcb_connection_t* c, xcb_window_t root) {
    const auto cardinals = [&](std::string_view name, std::uint32_t count) {
        std::vector<std::uint32_t> values;
        const xcb_atom_t property = atom(c, name);
        if (property == XCB_ATOM_NONE) return values;
        Reply<xcb_get_property_reply_t> reply{xcb_get_property_reply(
            c, xcb_get_property(c, 0, root, property, XCB_ATOM_CARDINAL, 0, count), nullptr)};
        if (!reply.value || reply.value->format != 32) return values;
        const auto* data = static_cast<const std::uint32_t*>(xcb_get_property_value(reply.value));
        values.assign(data, data + xcb_get_property_value_length(reply.value) / 4);
        return values;
    };
    const auto desktop = cardinals("_NET_CURRENT_DESKTOP", 1);
    const auto areas = cardinals("_NET_WORKAREA", 4 * 64);
    std::size_t first = desktop.empty() ? 0 : static_cast<std::size_t>(desktop[0]) * 4;
    if (first + 4 > areas.size()) first = 0;
    if (areas.size() < 4) return std::nullopt;
    const auto as_int = [](std::uint32_t v) { return static_cast<int>(std::min<std::uint32_t>(v, 1u << 20)); };
    return ScreenRect{as_int(areas[first]), as_int(areas[first + 1]), as_int(areas[first + 2]),
                      as_int(areas[first + 3])};
}

// Where this popup's stack lives: the popup monitor less the panels on it.
ScreenRect read_popup_area(xcb_connection_t* c, xcb_window_t root, bool randr, const xcb_screen_t* screen) {
    ScreenRect monitor = popup_monitor(read_monitors(c, root, randr));
    if (monitor.width == 0) monitor = ScreenRect{0, 0, screen->width_in_pixels, screen->height_in_pixels};
    return popup_area(monitor, read_work_area(c, root));
}

bool has_extension(xcb_connection_t* c, xcb_extension_t* extension) {
    const xcb_query_extension_reply_t* data = xcb_get_extension_data(c, extension);
    return data && data->present;
}

// The panel's rounded outline as one rectangle per run of equal rows: what a window without
// a compositor keeps of its 380 x 120 pixels (at scale 1).
std::vector<xcb_rectangle_t> panel_outline(float scale) {
    const int width = scaled_length(PopupSurface::popup_width, scale);
    const int height = scaled_length(PopupSurface::popup_height, scale);
    PopupSurface mask(width, height);
    mask.clear();
    fill_rounded_rect(mask, scaled_length(18, scale), scaled_length(18, scale), scaled_length(344, scale),
                      scaled_length(84, scale), scaled_length(18, scale), Rgb{255, 255, 255}, 255);
    std::vector<xcb_rectangle_t> rects;
    const auto& bytes = mask.bytes();
    for (int y = 0; y < height; ++y) {
        int first = -1, last = -1;
        for (int x = 0; x < width; ++x) {
            if (bytes[(static_cast<std::size_t>(y) * width + x) * 4 + 3] >= 128) {
                if (first < 0) first = x;
                last = x;
            }
        }
        if (first < 0) continue;
        const auto x = static_cast<std::int16_t>(first);
        const auto w = static_cast<std::uint16_t>(last - first + 1);
        if (!rects.empty() && rects.back().x == x && rects.back().width == w &&
            rects.back().y + rects.back().height == y) {
            ++rects.back().height;
        } else {
            rects.push_back(xcb_rectangle_t{x, static_cast<std::int16_t>(y), w, 1});
        }
    }
    return rects;
}

// What the panel adds under each opacity, per channel (blue, green, red): one look-up per byte
// instead of a multiplication and a division.
using PanelUnder = std::array<std::array<std::uint8_t, 256>, 3>;
PanelUnder panel_under(Rgb panel) {
    PanelUnder under{};
    const std::uint8_t colour[3] = {panel.b, panel.g, panel.r};
    for (int k = 0; k < 3; ++k) {
        for (unsigned alpha = 0; alpha < 256; ++alpha) {
            under[k][alpha] = static_cast<std::uint8_t>((colour[k] * (255u - alpha) + 127) / 255);
        }
    }
    return under;
}

// `count` premultiplied pixels over an opaque panel colour: without a compositor every pixel
// shows as it is, so the edges and the shadow are blended here instead of showing black.
void flatten_over(const std::uint8_t* from, std::size_t count, const PanelUnder& under, std::uint8_t* to) {
    for (std::size_t i = 0; i < count * 4; i += 4) {
        const std::uint8_t alpha = from[i + 3];
        to[i] = static_cast<std::uint8_t>(from[i] + under[0][alpha]);
        to[i + 1] = static_cast<std::uint8_t>(from[i + 1] + under[1][alpha]);
        to[i + 2] = static_cast<std::uint8_t>(from[i + 2] + under[2][alpha]);
        to[i + 3] = 255;
    }
}

// Creation stamps order popups, also across threads: newer ones stay above older ones.
std::uint64_t next_popup_stamp() {
    static std::atomic<std::uint64_t> counter{0};
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    return (static_cast<std::uint64_t>(micros) << 8) | (counter++ & 0xff);
}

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
    constexpr char wm_class[] = "wrenlet_popup\0Wrenlet Popup";
    set_property(c, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8, sizeof wm_class, wm_class);
    const xcb_atom_t type = atom(c, "_NET_WM_WINDOW_TYPE_NOTIFICATION");
    set_property(c, w, atom(c, "_NET_WM_WINDOW_TYPE"), XCB_ATOM_ATOM, 32, 1, &type);
    const xcb_atom_t states[] = {atom(c, "_NET_WM_STATE_ABOVE"), atom(c, "_NET_WM_STATE_SKIP_TASKBAR"),
                                 atom(c, "_NET_WM_STATE_SKIP_PAGER")};
    set_property(c, w, atom(c, "_NET_WM_STATE"), XCB_ATOM_ATOM, 32, 3, states);
    // WM_HINTS: flags = InputHint, input = False.
    const std::uint32_t hints[9] = {1, 0, 0, 0, 0, 0, 0, 0, 0};
    set_property(c, w, XCB_ATOM_WM_HINTS, XCB_ATOM_WM_HINTS, 32, 9, hints);
}

constexpr std::string_view stamp_property = "_WRENLET_POPUP_STAMP";

class PopupWindow {
public:
    PopupWindow(xcb_connection_t* c, int screen_number, xcb_screen_t* screen, xcb_visualtype_t* visual, Rgb panel,
                float scale)
        : c_(c), screen_(screen), root_(screen->root), window_(xcb_generate_id(c)), colormap_(xcb_generate_id(c)),
          gc_(xcb_generate_id(c)), under_(panel_under(panel)), stamp_(next_popup_stamp()), scale_(scale),
          width_(scaled_length(PopupSurface::popup_width, scale)),
          height_(scaled_length(PopupSurface::popup_height, scale)) {
        randr_ = has_extension(c, &xcb_randr_id);
        shape_ = has_extension(c, &xcb_shape_id);
        xfixes_ = has_extension(c, &xcb_xfixes_id);
        monitor_ = read_popup_area(c, root_, randr_, screen);

        xcb_create_colormap(c, XCB_COLORMAP_ALLOC_NONE, colormap_, root_, visual->visual_id);
        // Button presses are taken and ignored: a click on the popup must not reach the desktop
        // below. Override-redirect windows are never given the focus.
        const std::uint32_t values[] = {
            0, 0, 1,
            XCB_EVENT_MASK_EXPOSURE | XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE |
                XCB_EVENT_MASK_ENTER_WINDOW | XCB_EVENT_MASK_LEAVE_WINDOW,
            colormap_};
        const FrameTiming first = frame_timing(0);
        created_ = !xcb_request_check(
            c, xcb_create_window_checked(c, 32, window_, root_,
                                         static_cast<std::int16_t>(popup_x(monitor_, first, scale_)),
                                         static_cast<std::int16_t>(popup_y(monitor_, scale_)),
                                         static_cast<std::uint16_t>(width_), static_cast<std::uint16_t>(height_), 0,
                                         XCB_WINDOW_CLASS_INPUT_OUTPUT,
                                         visual->visual_id,
                                         XCB_CW_BACK_PIXEL | XCB_CW_BORDER_PIXEL | XCB_CW_OVERRIDE_REDIRECT |
                                             XCB_CW_EVENT_MASK | XCB_CW_COLORMAP,
                                         values));
        if (!created_) return;
        xcb_create_gc(c, gc_, window_, 0, nullptr);
        describe_window(c, window_);
        stamp_atom_ = atom(c, stamp_property);
        const std::uint32_t stamp[] = {static_cast<std::uint32_t>(stamp_ >> 32), static_cast<std::uint32_t>(stamp_)};
        set_property(c, window_, stamp_atom_, XCB_ATOM_CARDINAL, 32, 2, stamp);

        // Other windows mapped or raised: the popup may have to go back on top.
        const std::uint32_t root_events[] = {XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY};
        xcb_change_window_attributes(c, root_, XCB_CW_EVENT_MASK, root_events);
        if (randr_) {
            xcb_randr_select_input(c, root_, XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE | XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE |
                                                 XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE);
        }
        // A compositor is the owner of this selection; follow it as it comes and goes.
        compositor_atom_ = atom(c, "_NET_WM_CM_S" + std::to_string(screen_number));
        if (xfixes_) {
            Reply<xcb_xfixes_query_version_reply_t> version{
                xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 5, 0), nullptr)};
            xcb_xfixes_select_selection_input(c, window_, compositor_atom_,
                                              XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER |
                                                  XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_WINDOW_DESTROY |
                                                  XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_CLIENT_CLOSE);
        }
        check_compositor();
    }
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
    // The panel's colour, once the cover that gives it is read: the next frame goes whole, as the
    // cover changed all of it.
    void set_panel(Rgb panel) {
        under_ = panel_under(panel);
        whole_due_ = true;
    }

    void show() {
        xcb_map_window(c_, window_);
        xcb_flush(c_);
    }

    // Handles one event of this connection; false for an error about our own requests.
    bool handle(const xcb_generic_event_t* event) {
        const std::uint8_t type = event->response_type & 0x7f;
        if (type == 0) {
            const auto* error = reinterpret_cast<const xcb_generic_error_t*>(event);
            return !x_error_ends_popup(error->error_code, error->resource_id, window_);
        }
        if (type == XCB_ENTER_NOTIFY || type == XCB_LEAVE_NOTIFY) {
            // Crossings into and out of the popup (not those of a grab): the pointer holds it.
            const auto* crossing = reinterpret_cast<const xcb_enter_notify_event_t*>(event);
            if (crossing->event == window_ && crossing->mode == XCB_NOTIFY_MODE_NORMAL) {
                pointer_change_ = type == XCB_ENTER_NOTIFY;
            }
        } else if (type == XCB_EXPOSE) {
            // Without a compositor an uncovered part is empty until the frame is sent again.
            if (reinterpret_cast<const xcb_expose_event_t*>(event)->window == window_) redraw_due_ = true;
        } else if (type == XCB_MAP_NOTIFY) {
            const auto* map = reinterpret_cast<const xcb_map_notify_event_t*>(event);
            if (map->window != window_) restack_due_ = true;
        } else if (type == XCB_CONFIGURE_NOTIFY) {
            const auto* moved = reinterpret_cast<const xcb_configure_notify_event_t*>(event);
            if (moved->window != window_) {
                // A move keeps a window's place in the stack; only a change of it matters.
                auto [known, fresh] = above_.try_emplace(moved->window, moved->above_sibling);
                if (fresh || known->second != moved->above_sibling) restack_due_ = true;
                known->second = moved->above_sibling;
            }
        } else if (type == XCB_DESTROY_NOTIFY) {
            const auto* gone = reinterpret_cast<const xcb_destroy_notify_event_t*>(event);
            above_.erase(gone->window);
            stamps_.erase(gone->window);
        } else if (randr_ && (type == randr_event(XCB_RANDR_SCREEN_CHANGE_NOTIFY) ||
                              type == randr_event(XCB_RANDR_NOTIFY))) {
            monitors_changed_ = true;
        } else if (xfixes_ && type == xfixes_event(XCB_XFIXES_SELECTION_NOTIFY)) {
            compositor_changed_ = true;
        }
        return true;
    }

    const ScreenRect& monitor() const { return monitor_; }

    // Whether the pointer came in (true) or went out (false) since the last call.
    std::optional<bool> take_pointer_change() { return std::exchange(pointer_change_, std::nullopt); }

    // Whether the desktop changed in a way the next frame must answer (stacking, monitors, a
    // compositor), even when the frame itself is the same.
    bool changes_pending() const { return restack_due_ || monitors_changed_ || compositor_changed_ || redraw_due_; }

    // Moves the window for this frame and sends the part of its content that changed (`changed`,
    // a box of the surface; empty when only the place changed). Everything goes again after the
    // server lost it (an uncovered part without a compositor) or the way it is shown changed.
    bool present(const PopupSurface& surface, const FrameTiming& timing, SurfaceBox changed) {
        if (monitors_changed_) {
            monitors_changed_ = false;
            monitor_ = read_popup_area(c_, root_, randr_, screen_);
        }
        if (compositor_changed_) {
            compositor_changed_ = false;
            check_compositor();
        }
        if (restack_due_) {
            restack_due_ = false;
            keep_on_top();
        }
        if (redraw_due_ || whole_due_) changed = SurfaceBox{0, 0, width_, height_};
        redraw_due_ = whole_due_ = false;
        const std::array<std::uint32_t, 2> position{static_cast<std::uint32_t>(popup_x(monitor_, timing, scale_)),
                                                    static_cast<std::uint32_t>(popup_y(monitor_, timing, scale_))};
        if (position != sent_position_) {
            xcb_configure_window(c_, window_, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, position.data());
            sent_position_ = position;
        }
        // Cut to the panel's outline, the window shows nothing of the rest.
        if (!composited_) changed = intersect(changed, panel_box(scale_));
        if (!changed.empty()) send_pixels(surface, changed);
        return xcb_flush(c_) > 0 && !xcb_connection_has_error(c_);
    }

private:
    // The box's rows, packed (and flattened over the panel without a compositor), in requests of
    // whole rows no longer than the server takes: a frame at a large scale can exceed one.
    void send_pixels(const PopupSurface& surface, const SurfaceBox& box) {
        const std::size_t row_bytes = static_cast<std::size_t>(box.width) * 4;
        packed_.resize(row_bytes * static_cast<std::size_t>(box.height));
        for (int y = 0; y < box.height; ++y) {
            const std::uint8_t* from =
                surface.bytes().data() + (static_cast<std::size_t>(box.y + y) * width_ + box.x) * 4;
            std::uint8_t* to = packed_.data() + static_cast<std::size_t>(y) * row_bytes;
            if (composited_) {
                std::copy(from, from + row_bytes, to);
            } else {
                flatten_over(from, static_cast<std::size_t>(box.width), under_, to);
            }
        }
        const std::size_t request_bytes = static_cast<std::size_t>(xcb_get_maximum_request_length(c_)) * 4;
        const int band = static_cast<int>(std::max<std::size_t>(1, (request_bytes - 64) / row_bytes));
        for (int y = 0; y < box.height; y += band) {
            const int rows = std::min(band, box.height - y);
            xcb_put_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, window_, gc_, static_cast<std::uint16_t>(box.width),
                          static_cast<std::uint16_t>(rows), static_cast<std::int16_t>(box.x),
                          static_cast<std::int16_t>(box.y + y), 0, 32, static_cast<std::uint32_t>(rows * row_bytes),
                          packed_.data() + static_cast<std::size_t>(y) * row_bytes);
        }
    }

    std::uint8_t randr_event(std::uint8_t offset) const {
        return static_cast<std::uint8_t>(xcb_get_extension_data(c_, &xcb_randr_id)->first_event + offset);
    }
    std::uint8_t xfixes_event(std::uint8_t offset) const {
        return static_cast<std::uint8_t>(xcb_get_extension_data(c_, &xcb_xfixes_id)->first_event + offset);
    }

    // With a compositor the window's alpha is real; without one the window is cut to the
    // panel's outline and drawn opaque.
    void check_compositor() {
        Reply<xcb_get_selection_owner_reply_t> owner{
            xcb_get_selection_owner_reply(c_, xcb_get_selection_owner(c_, compositor_atom_), nullptr)};
        const bool composited = !shape_ || (owner.value && owner.value->owner != XCB_NONE);
        if (composited == composited_ && shaped_once_) return;
        composited_ = composited;
        shaped_once_ = true;
        whole_due_ = true;  // alpha and flattened pixels differ everywhere
        if (!shape_) return;
        if (composited_) {
            xcb_shape_mask(c_, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_BOUNDING, window_, 0, 0, XCB_NONE);
        } else {
            const std::vector<xcb_rectangle_t> outline = panel_outline(scale_);
            xcb_shape_rectangles(c_, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_BOUNDING, XCB_CLIP_ORDERING_YX_BANDED, window_, 0,
                                 0, static_cast<std::uint32_t>(outline.size()), outline.data());
        }
    }

    // The creation stamp of a popup window (ours or another popup's); 0 for any other window.
    std::uint64_t stamp_of(xcb_window_t w) {
        if (auto found = stamps_.find(w); found != stamps_.end()) return found->second;
        Reply<xcb_get_property_reply_t> reply{
            xcb_get_property_reply(c_, xcb_get_property(c_, 0, w, stamp_atom_, XCB_ATOM_CARDINAL, 0, 2), nullptr)};
        std::uint64_t stamp = 0;
        if (reply.value && reply.value->format == 32 && xcb_get_property_value_length(reply.value) == 8) {
            const auto* v = static_cast<const std::uint32_t*>(xcb_get_property_value(reply.value));
            stamp = (static_cast<std::uint64_t>(v[0]) << 32) | v[1];
        }
        stamps_[w] = stamp;
        return stamp;
    }

    // Popups stay above every other window, newer popups above older ones. Only a popup that
    // finds the order wrong restacks, and only itself: the newest goes to the top, each older
    // one right below the next newer popup. The order settles within a frame or two, without
    // popups taking turns on top.
    void keep_on_top() {
        Reply<xcb_query_tree_reply_t> tree{xcb_query_tree_reply(c_, xcb_query_tree(c_, root_), nullptr)};
        if (!tree.value) return;
        const xcb_window_t* children = xcb_query_tree_children(tree.value);  // bottom to top
        const int count = xcb_query_tree_children_length(tree.value);
        const auto mine = std::find(children, children + count, window_);
        if (mine == children + count) return;
        bool wrong = false;
        std::optional<std::pair<std::uint64_t, xcb_window_t>> next_newer;
        for (const xcb_window_t* w = mine + 1; w != children + count; ++w) {
            const std::uint64_t stamp = stamp_of(*w);
            if (stamp <= stamp_) wrong = true;  // another window, or an older popup, above us
            if (stamp > stamp_ && (!next_newer || stamp < next_newer->first)) next_newer = {{stamp, *w}};
        }
        if (!wrong) return;
        if (next_newer) {
            const std::uint32_t below[] = {next_newer->second, XCB_STACK_MODE_BELOW};
            xcb_configure_window(c_, window_, XCB_CONFIG_WINDOW_SIBLING | XCB_CONFIG_WINDOW_STACK_MODE, below);
        } else {
            const std::uint32_t top[] = {XCB_STACK_MODE_ABOVE};
            xcb_configure_window(c_, window_, XCB_CONFIG_WINDOW_STACK_MODE, top);
        }
    }

    xcb_connection_t* c_;
    const xcb_screen_t* screen_;  // owned by the connection
    xcb_window_t root_;
    xcb_window_t window_;
    xcb_colormap_t colormap_;
    xcb_gcontext_t gc_;
    PanelUnder under_;  // the panel colour a frame is flattened over without a compositor
    std::uint64_t stamp_;
    float scale_;
    int width_;
    int height_;
    xcb_atom_t stamp_atom_ = XCB_NONE;
    xcb_atom_t compositor_atom_ = XCB_NONE;
    ScreenRect monitor_;  // the work area's share of the popup monitor
    std::map<xcb_window_t, xcb_window_t> above_;  // each window's last known lower neighbour
    std::map<xcb_window_t, std::uint64_t> stamps_;
    std::vector<std::uint8_t> packed_;  // the pixels of one present
    std::array<std::uint32_t, 2> sent_position_{~0u, ~0u};
    bool created_ = false;
    bool randr_ = false;
    bool shape_ = false;
    bool xfixes_ = false;
    bool composited_ = true;
    bool shaped_once_ = false;
    bool monitors_changed_ = false;
    bool compositor_changed_ = false;
    bool restack_due_ = false;
    bool redraw_due_ = false;
    bool whole_due_ = true;  // nothing sent yet, or what was sent no longer holds
    std::optional<bool> pointer_change_;
};

// The desktop's scale, read anew for each popup: GDK_SCALE, else Xft.dpi from the root window's
// resources.
float read_scale(xcb_connection_t* c, xcb_window_t root) {
    Reply<xcb_get_property_reply_t> reply{xcb_get_property_reply(
        c, xcb_get_property(c, 0, root, XCB_ATOM_RESOURCE_MANAGER, XCB_ATOM_STRING, 0, 1 << 16), nullptr)};
    std::string_view resources;
    if (reply.value && reply.value->format == 8) {
        resources = std::string_view(static_cast<const char*>(xcb_get_property_value(reply.value)),
                                     static_cast<std::size_t>(xcb_get_property_value_length(reply.value)));
    }
    const char* gdk_scale = std::getenv("GDK_SCALE");
    return popup_scale(resources, gdk_scale ? std::optional<std::string_view>(gdk_scale) : std::nullopt);
}

// Told by the other popups when the stack changed (one opened or closed).
class WakeSignal {
public:
    WakeSignal() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
    ~WakeSignal() {
        if (fd_ >= 0) ::close(fd_);
    }
    WakeSignal(const WakeSignal&) = delete;
    WakeSignal& operator=(const WakeSignal&) = delete;

    int fd() const { return fd_; }
    bool ready() const { return fd_ >= 0; }
    PopupStack::Wake wake() const {
        return [fd = fd_] {
            const std::uint64_t one = 1;
            (void)!::write(fd, &one, sizeof one);
        };
    }
    // True when a wake-up came since the last call.
    bool take() const {
        std::uint64_t count = 0;
        return ::read(fd_, &count, sizeof count) == static_cast<ssize_t>(sizeof count);
    }

private:
    int fd_;
};

// Reads what the server sent; false when an error arrived for this popup's requests.
bool drain_events(xcb_connection_t* c, PopupWindow& window) {
    while (xcb_generic_event_t* event = xcb_poll_for_event(c)) {
        const bool fine = window.handle(event);
        std::free(event);
        if (!fine) return false;
    }
    return !xcb_connection_has_error(c);
}

// A connection of the popup's own, its screen and the visual its pixels need.
struct PopupDisplay {
    Connection connection;
    int screen_number = 0;
    xcb_screen_t* screen = nullptr;
    xcb_visualtype_t* visual = nullptr;
};

Result<PopupDisplay> open_popup_display() {
    PopupDisplay display;
    display.connection.reset(xcb_connect(nullptr, &display.screen_number));
    if (xcb_connection_has_error(display.connection.get())) return fail("cannot connect to the X display");
    auto screens = xcb_setup_roots_iterator(xcb_get_setup(display.connection.get()));
    for (int i = 0; i < display.screen_number && screens.rem; ++i) xcb_screen_next(&screens);
    if (!screens.rem) return fail("cannot connect to the X display");
    display.screen = screens.data;
    display.visual = argb_visual(display.screen);
    if (!display.visual) return fail("the X display has no 32-bit TrueColor visual");
    return display;
}

}  // namespace

Result<void> check_popup_display() {
    auto display = open_popup_display();
    if (!display) return fail(display.error());
    return {};
}

bool active_window_is_full_screen() {
    auto display = open_popup_display();
    if (!display) return false;
    xcb_connection_t* c = display->connection.get();
    const xcb_window_t root = display->screen->root;
    const xcb_atom_t active_atom = atom(c, "_NET_ACTIVE_WINDOW");
    const xcb_atom_t state_atom = atom(c, "_NET_WM_STATE");
    const xcb_atom_t full_screen = atom(c, "_NET_WM_STATE_FULLSCREEN");
    if (active_atom == XCB_ATOM_NONE || state_atom == XCB_ATOM_NONE) return false;
    Reply<xcb_get_property_reply_t> active{
        xcb_get_property_reply(c, xcb_get_property(c, 0, root, active_atom, XCB_GET_PROPERTY_TYPE_ANY, 0, 1), nullptr)};
    if (!active.value || active.value->format != 32 || xcb_get_property_value_length(active.value) < 4) return false;
    const xcb_window_t window = *static_cast<const xcb_window_t*>(xcb_get_property_value(active.value));
    if (window == XCB_NONE) return false;
    Reply<xcb_get_property_reply_t> states{
        xcb_get_property_reply(c, xcb_get_property(c, 0, window, state_atom, XCB_GET_PROPERTY_TYPE_ANY, 0, 64), nullptr)};
    if (!states.value || states.value->format != 32) return false;
    const auto* values = static_cast<const std::uint32_t*>(xcb_get_property_value(states.value));
    return states_hold_full_screen(
        std::span(values, static_cast<std::size_t>(xcb_get_property_value_length(states.value)) / 4), full_screen);
}

Result<void> run_popup(PopupRequest request) {
    auto display = open_popup_display();
    if (!display) return fail(display.error());
    xcb_connection_t* c = display->connection.get();

    const float scale = read_scale(c, display->screen->root);
    auto view = prepare_popup(std::move(request), scale, PictureLoad::after_the_first_frame);
    if (!view) return fail(view.error());

    PopupWindow window(c, display->screen_number, display->screen, display->visual, panel_colour(view->request.accent),
                       scale);
    if (!window.created()) return fail("cannot create the popup window");
    WakeSignal stack_changed;
    if (!stack_changed.ready()) return fail("cannot create the popup's wake-up descriptor");
    StackedPopup stacked(view->request.kind, stack_changed.wake());
    PopupSurface surface(view->width(), view->height());
    const auto frame_at = [&](std::int64_t elapsed) {
        auto timing = stacked.frame(elapsed, window.monitor().height, scale);
        if (timing) *timing = as_drawn(*view, *timing);
        return timing;
    };
    const auto elapsed_at = [&](Clock::time_point now) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(now - view->start).count();
    };
    // The first frame goes in before the window is shown, so it never appears empty.
    auto first = frame_at(elapsed_at(Clock::now()));
    if (!first) return {};
    FrameTiming timing = *first;
    render_frame(*view, timing.opacity, timing.picture_progress, surface);
    (void)window.present(surface, timing, whole_surface(*view));
    window.show();
    (void)window.present(surface, timing, whole_surface(*view));
    load_picture_later(*view);  // on screen already, transparent: the cover is in by the next tick
    window.set_panel(panel_colour(view->request.accent));  // and the next frame goes whole

    const auto tick = std::chrono::milliseconds(popup_tick_ms);
    auto deadline = Clock::now() + tick;
    HoverHold hold;
    const int fd = xcb_get_file_descriptor(c);
    for (;;) {
        if (!drain_events(c, window)) return {};  // the display refused a request: end quietly
        auto now = Clock::now();
        if (auto over = window.take_pointer_change()) {
            hold.pointer_over(*over, elapsed_at(now));
            deadline = std::min(deadline, now);  // look again now: held, or counting down
        }
        // Another popup came or went: this one may have to move or fade at once.
        if (stack_changed.take()) deadline = std::min(deadline, now);
        if (now < deadline && !window.changes_pending()) {
            const auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now);
            timespec timeout{static_cast<time_t>(wait.count() / 1'000'000'000), static_cast<long>(wait.count() % 1'000'000'000)};
            pollfd watched[] = {{fd, POLLIN, 0}, {stack_changed.fd(), POLLIN, 0}};
            ::ppoll(watched, 2, &timeout, nullptr);
            continue;  // events first, then the tick once its deadline has come
        }
        // Late ticks are skipped, not replayed: the animation follows the clock.
        while (deadline <= now) deadline += tick;
        const auto elapsed = hold.timeline_ms(elapsed_at(now));
        const auto next = frame_at(elapsed);
        if (!next || next->finished) return {};
        // The still middle of the popup's life is one frame: drawn once, then left on screen
        // unless the desktop or the stack around it changed, with no tick until the fade-out
        // (later by as long as the pointer held it; none while the pointer is over it).
        if (same_frame(timing, *next) && !window.changes_pending()) {
            if (stacked.resting(elapsed, shows_picture(*view))) {
                const auto wake = hold.real_ms_at(still_until_ms);
                deadline = wake ? std::max(deadline, view->start + std::chrono::milliseconds(*wake))
                                : Clock::time_point::max();
            }
            continue;
        }
        const SurfaceBox changed = changed_box(*view, timing, *next);
        timing = *next;
        render_frame(*view, timing.opacity, timing.picture_progress, surface);
        if (!window.present(surface, timing, changed)) return {};
    }
}

}  // namespace wrenlet
