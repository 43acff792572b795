// Linux: GTK 3 for the boxes and the main loop, GIO for opening addresses.
#include <gio/gio.h>
#include <glib-unix.h>
#include <gtk/gtk.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <string>

#include "desktop/box_line.hpp"
#include "desktop/desktop.hpp"
#include "util/file_ops.hpp"
#include "util/log.hpp"

namespace wrenlet::desktop {
namespace {

bool toolkit_ready = false;
bool quit_requested = false;  // main thread only
// Set by every wake, cleared by the main loop before a pass that takes what was announced.
std::atomic<bool> wake_pending{false};
GtkWidget* open_box = nullptr;  // the box being shown, main thread only

void show_box(std::string_view caption, std::string_view body, GtkMessageType type, const char* icon_name) {
    log::err(box_line(caption, body));
    if (!toolkit_ready) return;
    const std::string text(body);
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, type, GTK_BUTTONS_OK, "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), std::string(caption).c_str());
    gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    // GTK 3.24 draws no icon for these message types unless one is set.
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_message_dialog_set_image(GTK_MESSAGE_DIALOG(dialog),
                                 gtk_image_new_from_icon_name(icon_name, GTK_ICON_SIZE_DIALOG));
    G_GNUC_END_IGNORE_DEPRECATIONS
    gtk_widget_show_all(dialog);
    open_box = dialog;
    gtk_dialog_run(GTK_DIALOG(dialog));
    open_box = nullptr;
    gtk_widget_destroy(dialog);
    // Let the window go from the screen before the caller carries on.
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
}

// A logout or a `kill` ends the program the way "Exit" does, so the end can wait for the
// plays on their way to a target.
gboolean on_stop_signal(gpointer) {
    quit_requested = true;
    // A box waiting for its OK would hold the end back: it is closed as if dismissed.
    if (open_box) gtk_dialog_response(GTK_DIALOG(open_box), GTK_RESPONSE_DELETE_EVENT);
    return G_SOURCE_CONTINUE;
}

}  // namespace

bool init() {
    g_unix_signal_add(SIGTERM, on_stop_signal, nullptr);
    g_unix_signal_add(SIGINT, on_stop_signal, nullptr);
    // The program's name is the window class of its boxes: desktops match it to the menu
    // entry's StartupWMClass (X11) and id (Wayland) to group them under its icon.
    g_set_prgname("wrenlet-popup");
    // The accessibility bridge and a settings back end are not needed and can stall start-up.
    toolkit_ready = gtk_init_check(nullptr, nullptr);
    if (!toolkit_ready) return false;
    // The application icon beside the executable names every window of ours.
    if (auto exe = fs::current_exe()) {
        const auto icons = exe->parent_path() / "assets" / "icons";
        gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), icons.c_str());
        gtk_window_set_default_icon_name("wrenlet-popup");
    }
    return true;
}

void show_info_box(std::string_view caption, std::string_view body) {
    show_box(caption, body, GTK_MESSAGE_INFO, "dialog-information");
}

void show_error_box(std::string_view caption, std::string_view body) {
    show_box(caption, body, GTK_MESSAGE_ERROR, "dialog-error");
}

Result<void> open_address(std::string_view address) {
    GError* error = nullptr;
    const std::string uri(address);
    if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) return {};
    std::string text = error ? error->message : "no application opens this address";
    if (error) g_error_free(error);
    return fail(std::move(text));
}

Result<void> open_folder(const std::filesystem::path& folder) {
    GError* error = nullptr;
    gchar* uri = g_filename_to_uri(folder.c_str(), nullptr, &error);
    if (!uri) {
        std::string text = error ? error->message : "the folder has no address";
        if (error) g_error_free(error);
        return fail(std::move(text));
    }
    auto opened = open_address(uri);
    g_free(uri);
    return opened;
}

bool wait_for_events() {
    if (quit_requested) return false;
    // A wake consumed by another loop while this pass ran (a box's) announced something the
    // pass may not have taken: the loop goes round again rather than sleep.
    if (wake_pending.exchange(false)) return true;
    g_main_context_iteration(nullptr, TRUE);
    // The pass that follows takes whatever the wakes so far announced.
    wake_pending.store(false);
    return true;
}

void request_quit() {
    quit_requested = true;
    g_main_context_wakeup(nullptr);
}

// The session's end comes as SIGTERM here, and ends the program through the main loop.
void on_session_end(std::function<void()>) {}

void on_session_change(std::function<void()>) {}

void wake_main_thread() {
    wake_pending.store(true);
    g_main_context_wakeup(nullptr);
}

void fatal(std::string_view message) {
    log::err("fatal error: " + std::string(message));
    std::_Exit(1);
}

}  // namespace wrenlet::desktop
