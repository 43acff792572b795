// Linux: GTK 3 menu on a StatusNotifierItem (libayatana-appindicator3), which falls back to an
// XEmbed icon when no StatusNotifier host runs.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <deque>
#include <memory>
#include <string>

#include "desktop/desktop.hpp"
#include "desktop/menu_text.hpp"
#include "render/image.hpp"
#include "desktop/tray.hpp"
#include "desktop/tray_png.hpp"
#include "i18n/translate.hpp"
#include "state/lastfm_row.hpp"
#include "util/file_ops.hpp"
#include "util/temp_dir.hpp"

namespace wrenlet {

enum : MenuId {
    open_window_item = 20,
    install_item = 1,
    open_page_item,
    autostart_item,
    test_popup_item,
    exit_item,
    do_not_disturb_item,
    love_item,
    no_tray_host = 100,
};

class TrayIcon {
public:
    ~TrayIcon() {
        if (indicator) g_object_unref(indicator);
        if (menu) g_object_unref(menu);
        if (bus) g_object_unref(bus);
    }

    GDBusConnection* bus = nullptr;
    AppIndicator* indicator = nullptr;
    GtkWidget* menu = nullptr;
    GtkWidget* status = nullptr;
    GtkWidget* lastfm = nullptr;
    GtkWidget* listenbrainz = nullptr;
    GtkWidget* love = nullptr;
    GtkWidget* autostart = nullptr;
    GtkWidget* do_not_disturb = nullptr;
    std::string icon_folder;
    std::deque<MenuId> events;
    bool registered = false;
    int rebuilds = 0;
};

namespace {

constexpr const char* indicator_id = "wrenlet-popup";
constexpr const char* tray_icon_name = "wrenlet-popup-tray";
constexpr int max_rebuilds = 5;
// At sign-in the panel may start after us: it gets this long to show the icon.
constexpr guint tray_host_grace_seconds = 8;

void on_item_activated(GtkMenuItem* item, gpointer data) {
    // A dbusmenu "clicked" on a disabled item still arrives here.
    if (!gtk_widget_is_sensitive(GTK_WIDGET(item))) return;
    auto* tray = static_cast<TrayIcon*>(data);
    tray->events.push_back(static_cast<MenuId>(GPOINTER_TO_UINT(g_object_get_data(G_OBJECT(item), "wrenlet-id"))));
    // Chosen while a box runs its own loop, the choice is carried out once the box is closed.
    desktop::wake_main_thread();
}

GtkWidget* append_item(TrayIcon& tray, const char* label, MenuId id, const char* step) {
    GtkWidget* item = gtk_menu_item_new_with_label(label);
    if (!item) desktop::fatal(step);
    if (id != 0) {
        g_object_set_data(G_OBJECT(item), "wrenlet-id", GUINT_TO_POINTER(id));
        g_signal_connect(item, "activate", G_CALLBACK(on_item_activated), &tray);
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(tray.menu), item);
    return item;
}

void append_separator(TrayIcon& tray) {
    GtkWidget* separator = gtk_separator_menu_item_new();
    if (!separator) desktop::fatal("append separator");
    gtk_menu_shell_append(GTK_MENU_SHELL(tray.menu), separator);
}

// The picture goes to a private runtime folder as a file the icon theme lookup can find: the
// StatusNotifier protocol names icons, it does not carry our pixels here.
std::string write_tray_picture() {
    auto decoded = decode_image(embedded_tray_png());
    if (!decoded) desktop::fatal("decode tray icon: " + decoded.error());
    auto folder = private_temp_dir();
    if (!folder) desktop::fatal("tray icon rgba: " + folder.error());
    const auto icons = *folder / "icons";
    std::error_code ec;
    std::filesystem::create_directories(icons, ec);
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(decoded->pixels.data(), GDK_COLORSPACE_RGB, TRUE, 8, decoded->width,
                                                 decoded->height, decoded->width * 4, nullptr, nullptr);
    if (!pixbuf) desktop::fatal("tray icon rgba");
    GError* error = nullptr;
    const auto file = icons / (std::string(tray_icon_name) + ".png");
    const bool saved = gdk_pixbuf_save(pixbuf, file.c_str(), "png", &error, nullptr);
    g_object_unref(pixbuf);
    if (!saved) {
        const std::string reason = error ? error->message : "cannot be written";
        if (error) g_error_free(error);
        desktop::fatal("tray icon rgba: " + reason);
    }
    return fs::path_to_utf8(icons);
}

void on_connection_changed(AppIndicator*, gboolean connected, gpointer data) {
    if (connected) static_cast<TrayIcon*>(data)->registered = true;
}

AppIndicator* make_indicator(TrayIcon& tray) {
    // The library's classic-tray fallback looks for its folder in the icon theme's search path
    // and, when it is not there yet, reads on past the end of that list for as long as it finds
    // nulls: put the folder there first so the lookup ends inside the list.
    gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), tray.icon_folder.c_str());
    AppIndicator* indicator = app_indicator_new_with_path(indicator_id, tray_icon_name,
                                                          APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                                          tray.icon_folder.c_str());
    if (!indicator) desktop::fatal("build tray icon");
    // Hosts show the title where the protocol has no tooltip.
    app_indicator_set_title(indicator, "Wrenlet Popup");
    app_indicator_set_menu(indicator, GTK_MENU(tray.menu));
    g_signal_connect(indicator, "connection-changed", G_CALLBACK(on_connection_changed), &tray);
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
    return indicator;
}

bool watcher_running(GDBusConnection* bus) {
    if (!bus) return false;
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "NameHasOwner",
                                                  g_variant_new("(s)", "org.kde.StatusNotifierWatcher"),
                                                  G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
    if (!reply) return false;
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned;
}

// Now and then the registration with the watcher is lost at start-up and nothing falls back:
// when a watcher runs and no registration arrived within a second, start over with a fresh
// indicator (a plain unref would leave the old one exported).
gboolean check_registration(gpointer data) {
    auto* tray = static_cast<TrayIcon*>(data);
    if (tray->registered || tray->rebuilds >= max_rebuilds) return G_SOURCE_REMOVE;
    // No watcher: the XEmbed fallback shows the icon, and a watcher that comes later is
    // found by the indicator itself.
    if (!watcher_running(tray->bus)) return G_SOURCE_REMOVE;
    ++tray->rebuilds;
    g_signal_handlers_disconnect_by_data(tray->indicator, tray);
    g_object_run_dispose(G_OBJECT(tray->indicator));
    g_object_unref(tray->indicator);
    tray->indicator = make_indicator(*tray);
    return G_SOURCE_CONTINUE;
}

bool host_registered(GDBusConnection* bus) {
    if (!watcher_running(bus)) return false;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"),
        G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
    if (!reply) return false;
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    const bool registered = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
    g_variant_unref(value);
    g_variant_unref(reply);
    return registered;
}

// A classic system tray owns the _NET_SYSTEM_TRAY_Sn selection of the X screen.
bool xembed_tray_present() {
    struct Closer {
        void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
    };
    int screen = 0;
    std::unique_ptr<xcb_connection_t, Closer> c(xcb_connect(nullptr, &screen));
    if (xcb_connection_has_error(c.get())) return false;
    const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(screen);
    xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(
        c.get(), xcb_intern_atom(c.get(), 1, static_cast<std::uint16_t>(name.size()), name.data()), nullptr);
    if (!atom) return false;
    const xcb_atom_t selection = atom->atom;
    std::free(atom);
    if (selection == XCB_ATOM_NONE) return false;
    xcb_get_selection_owner_reply_t* owner =
        xcb_get_selection_owner_reply(c.get(), xcb_get_selection_owner(c.get(), selection), nullptr);
    const bool owned = owner && owner->owner != XCB_NONE;
    std::free(owner);
    return owned;
}

// Without a StatusNotifier host or a system tray the icon, and with it the menu and "Exit",
// is nowhere to be seen: the main loop is told once.
gboolean check_tray_host(gpointer data) {
    auto* tray = static_cast<TrayIcon*>(data);
    if (!host_registered(tray->bus) && !xembed_tray_present()) {
        tray->events.push_back(no_tray_host);
        desktop::wake_main_thread();
    }
    return G_SOURCE_REMOVE;
}

}  // namespace

TrayHandles build_tray() {
    if (!gdk_display_get_default()) desktop::fatal("build tray icon: no display");
    auto tray = std::make_shared<TrayIcon>();
    // Connecting to the session bus before the indicator exists avoids a start-up race in
    // which the indicator never registers.
    tray->bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);

    tray->menu = gtk_menu_new();
    g_object_ref_sink(tray->menu);
    append_item(*tray, i18n::tr("Open Wrenlet Popup").c_str(), open_window_item, "append open window menu");
    tray->status = append_item(*tray, i18n::tr(status_not_detected).c_str(), 0, "append status menu");
    gtk_widget_set_sensitive(tray->status, FALSE);
    tray->lastfm = append_item(*tray, lastfm_row_text(LastfmRow{}).c_str(), 0, "append Last.fm menu");
    gtk_widget_set_sensitive(tray->lastfm, FALSE);
    tray->listenbrainz = append_item(*tray, "", 0, "append ListenBrainz menu");
    gtk_widget_set_sensitive(tray->listenbrainz, FALSE);
    gtk_widget_set_no_show_all(tray->listenbrainz, TRUE);  // shown only while a token is set
    tray->love = append_item(*tray, "", love_item, "append love menu");
    gtk_widget_set_no_show_all(tray->love, TRUE);  // shown only while a track can be loved
    tray->do_not_disturb = gtk_check_menu_item_new_with_label(i18n::tr("Do not disturb").c_str());
    if (!tray->do_not_disturb) desktop::fatal("append do not disturb menu");
    g_object_set_data(G_OBJECT(tray->do_not_disturb), "wrenlet-id", GUINT_TO_POINTER(do_not_disturb_item));
    g_signal_connect(tray->do_not_disturb, "activate", G_CALLBACK(on_item_activated), tray.get());
    gtk_menu_shell_append(GTK_MENU_SHELL(tray->menu), tray->do_not_disturb);
    append_separator(*tray);
    append_item(*tray, i18n::tr("Install Browser Extension").c_str(), install_item, "append install menu");
    append_item(*tray, i18n::tr("Open extension page").c_str(), open_page_item, "append open extensions menu");
    tray->autostart = append_item(*tray, i18n::tr("Enable autostart").c_str(), autostart_item, "append autostart menu");
    append_item(*tray, i18n::tr("Show test popup").c_str(), test_popup_item, "append show menu");
    append_separator(*tray);
    append_item(*tray, i18n::tr("Exit").c_str(), exit_item, "append quit menu");
    gtk_widget_show_all(tray->menu);

    tray->icon_folder = write_tray_picture();
    tray->indicator = make_indicator(*tray);
    g_timeout_add(1000, check_registration, tray.get());
    g_timeout_add_seconds(tray_host_grace_seconds, check_tray_host, tray.get());

    return TrayHandles{tray,      install_item, open_page_item, autostart_item, test_popup_item, exit_item,
                       no_tray_host, do_not_disturb_item, love_item, open_window_item};
}

void relabel_menu(TrayHandles& tray) {
    constexpr std::pair<MenuId, std::string_view> rows[] = {
        {open_window_item, "Open Wrenlet Popup"}, {do_not_disturb_item, "Do not disturb"},
        {install_item, "Install Browser Extension"}, {open_page_item, "Open extension page"},
        {test_popup_item, "Show test popup"},     {exit_item, "Exit"},
    };
    GList* children = gtk_container_get_children(GTK_CONTAINER(tray.icon->menu));
    for (GList* child = children; child; child = child->next) {
        const auto id = static_cast<MenuId>(GPOINTER_TO_UINT(g_object_get_data(G_OBJECT(child->data), "wrenlet-id")));
        for (const auto& [row, english] : rows) {
            if (row == id) gtk_menu_item_set_label(GTK_MENU_ITEM(child->data), i18n::tr(english).c_str());
        }
    }
    g_list_free(children);
}

void set_autostart_label(TrayHandles& tray, bool autostart_on) {
    gtk_menu_item_set_label(GTK_MENU_ITEM(tray.icon->autostart),
                            (autostart_on ? i18n::tr("Disable autostart") : i18n::tr("Enable autostart")).c_str());
}

void set_do_not_disturb_check(TrayHandles& tray, bool on) {
    // Setting the state activates the item: keep that from reading as the user's choice.
    GtkWidget* item = tray.icon->do_not_disturb;
    g_signal_handlers_block_by_func(item, reinterpret_cast<gpointer>(on_item_activated), tray.icon.get());
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), on ? TRUE : FALSE);
    g_signal_handlers_unblock_by_func(item, reinterpret_cast<gpointer>(on_item_activated), tray.icon.get());
}

bool show_icon_note(TrayHandles&, std::string_view, std::string_view) { return false; }

void set_status_line(TrayHandles& tray, std::string_view text) {
    gtk_menu_item_set_label(GTK_MENU_ITEM(tray.icon->status), std::string(text).c_str());
    // The title is what hosts show on hover and read out for the icon: it carries the status.
    if (tray.icon->indicator) {
        app_indicator_set_title(tray.icon->indicator, icon_title(text).c_str());
    }
}

namespace {

// A line shown with `text`, or hidden while there is none.
void show_line(GtkWidget* item, const std::optional<std::string>& text) {
    if (!text) {
        gtk_widget_hide(item);
        return;
    }
    gtk_menu_item_set_label(GTK_MENU_ITEM(item), text->c_str());
    gtk_widget_show(item);
}

}  // namespace

void set_lastfm_line(TrayHandles& tray, const std::optional<std::string>& text) { show_line(tray.icon->lastfm, text); }

void set_listenbrainz_line(TrayHandles& tray, const std::optional<std::string>& text) {
    show_line(tray.icon->listenbrainz, text);
}

void set_love_item(TrayHandles& tray, const std::optional<LoveItemView>& view) {
    GtkWidget* item = tray.icon->love;
    if (!view) {
        gtk_widget_hide(item);
        return;
    }
    gtk_menu_item_set_label(GTK_MENU_ITEM(item), view->text.c_str());
    gtk_widget_set_sensitive(item, view->enabled ? TRUE : FALSE);
    gtk_widget_show(item);
}

std::vector<MenuId> take_menu_events(TrayHandles& tray) {
    std::vector<MenuId> events(tray.icon->events.begin(), tray.icon->events.end());
    tray.icon->events.clear();
    return events;
}

}  // namespace wrenlet
