#include <gtest/gtest.h>

#include "ui/popup_request.hpp"
#include "util/file_ops.hpp"

namespace wrenlet {
namespace {

TEST(PopupRequest, TrackPopupCarriesTextsAndNothingElse) {
    const PopupRequest r = track_popup_request("Artist", "Title", std::nullopt, std::nullopt);
    EXPECT_EQ(r, (PopupRequest{"Artist", "Title", "Wrenlet Popup", std::nullopt, std::nullopt}));
    const PopupRequest tinted = track_popup_request("A", "T", "/tmp/c.img", Rgb{1, 2, 3});
    EXPECT_EQ(tinted.image_path, "/tmp/c.img");
    EXPECT_EQ(tinted.accent, (Rgb{1, 2, 3}));
}

TEST(PopupRequest, StatusPopupNamesItsIconBesideTheExecutable) {
    const auto exe_dir = fs::current_exe()->parent_path();
    const struct {
        StatusKind kind;
        const char* file;
    } cases[] = {
        {StatusKind::Ok, "assets/status_ok.png"},
        {StatusKind::Error, "assets/status_error.png"},
        {StatusKind::ExtensionMissing, "assets/status_extension_missing.png"},
        {StatusKind::Reload, "assets/status_reload.png"},
    };
    for (const auto& c : cases) {
        const PopupRequest r = status_popup_request(c.kind, "Last.fm", "Connection not available");
        EXPECT_EQ(r.image_path, (exe_dir / c.file).string());
        EXPECT_EQ(r.source_label, "Wrenlet Popup");
        EXPECT_EQ(r.title, "Last.fm");
        EXPECT_EQ(r.subtitle, "Connection not available");
        EXPECT_FALSE(r.accent);
    }
}

}  // namespace
}  // namespace wrenlet
