#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "render/colour.hpp"

namespace wrenlet {

// A track popup stands for the track playing: a newer one replaces it. Status popups stay
// their time.
enum class PopupKind { track, status };

// One popup to show. It carries texts and a picture file path, never pixels; the popup thread
// owns it once it is handed to the launcher.
enum class StatusKind { Ok, Error, ExtensionMissing, Reload };

struct PopupRequest {
    std::string title;
    std::string subtitle;
    std::string source_label;
    std::optional<std::string> image_path;
    std::optional<Rgb> accent;
    PopupKind kind = PopupKind::status;
    // The picture is a file saved for this popup alone (a track's cover), removed once the
    // popup is over; status icons belong to the program and stay.
    bool picture_is_temporary = false;
    // What a status popup reports (nothing for a track popup).
    std::optional<StatusKind> status_kind{};

    bool operator==(const PopupRequest&) const = default;
};

// Shows one popup per call without waiting for it; safe to call from any thread.
using PopupLauncher = std::function<void(PopupRequest)>;

// The icon file of a status kind, relative to the executable's folder.
const char* status_icon_file(StatusKind kind);

// `image_path` is the cover saved for this popup: it goes with the popup.
PopupRequest track_popup_request(std::string artist, std::string track,
                                 std::optional<std::string> image_path, std::optional<Rgb> accent);

// Removes the request's picture file when it was saved for this popup alone.
void discard_temporary_picture(const PopupRequest& request);

PopupRequest status_popup_request(StatusKind kind, std::string title, std::string message);

}  // namespace wrenlet
