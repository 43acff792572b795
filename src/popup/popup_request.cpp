/*
 * Builds requests for track and status popups, and deletes the picture of a request whose picture
 * was saved for it alone. The flag picture_is_temporary ties these together: the track builder
 * sets it exactly when it is given a path, the status builder leaves it false, and the deletion
 * acts only on a flagged request that has a path, so the program's icons stay.
 */
#include "popup/popup_request.hpp"

#include <filesystem>
#include <system_error>

#include "util/file_ops.hpp"
#include "util/text.hpp"

namespace wrenlet {
namespace {

constexpr const char* source_label = "Wrenlet Popup";

}  // namespace

const char* status_icon_file(StatusKind kind) {
    switch (kind) {
        case StatusKind::Ok: return "assets/status_ok.png";
        case StatusKind::Error: return "assets/status_error.png";
        case StatusKind::ExtensionMissing: return "assets/status_extension_missing.png";
        case StatusKind::Reload: return "assets/status_reload.png";
    }
    // Reached only by a value outside the four enumerators, for instance one made by a cast.
    return "assets/status_error.png";
}

PopupRequest track_popup_request(std::string artist, std::string track,
                                 std::optional<std::string> image_path, std::optional<Rgb> accent) {
    const bool saved_cover = image_path.has_value();
    return PopupRequest{std::move(artist), std::move(track), source_label, std::move(image_path),
                        accent, PopupKind::track, saved_cover};
}

void discard_temporary_picture(const PopupRequest& request) {
    if (!request.picture_is_temporary || !request.image_path) return;
    std::error_code ignored;  // already gone is as good
    // With an error_code a failed removal does not throw; the file then just stays on disk.
    std::filesystem::remove(fs::path_from_utf8(*request.image_path), ignored);
}

PopupRequest status_popup_request(StatusKind kind, std::string title, std::string message) {
    // Values go in by field order, and picture_is_temporary is left out, so it keeps its default
    // of false.
    PopupRequest request{std::move(title), std::move(message), source_label, std::nullopt,
                         std::nullopt, PopupKind::status};
    request.status_kind = kind;
    // The icon's existence is not checked: a missing file only leaves the picture slot empty.
    if (auto exe = fs::current_exe(); exe && exe->has_parent_path()) {
        request.image_path = text::to_utf8_lossy(fs::path_to_utf8(exe->parent_path() / status_icon_file(kind)));
    }
    return request;
}

}  // namespace wrenlet
