#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/images.hpp"
#include "support/scenario.hpp"
#include "popup/cover.hpp"
#include "popup/frame_renderer.hpp"
#include "render/image.hpp"
#include "util/file_ops.hpp"

namespace wrenlet {
namespace {

using testing::encode_png;
using testing::PixelFn;
using testing::solid;

// Grey everywhere except where `marked` says: there the pixel is colourful and unique.
PixelFn grey_except(std::function<bool(int, int)> marked) {
    return [marked](int x, int y) -> std::array<std::uint8_t, 4> {
        if (marked(x, y)) return {200, 40, 10, 255};
        return {128, 128, 128, 255};
    };
}

TEST(CoverAccent, NeedsColourfulSamples) {
    for (const auto& [r, g, b] : {std::tuple{0, 0, 0}, {255, 255, 255}, {100, 105, 110}, {20, 0, 0}}) {
        EXPECT_FALSE(cover_accent(encode_png(30, 30, solid(r, g, b)))) << r << "," << g << "," << b;
    }
    EXPECT_EQ(cover_accent(encode_png(30, 30, solid(24, 12, 0))), (Rgb{24, 12, 0}));  // just colourful enough
    EXPECT_FALSE(cover_accent("<html>not a picture</html>"));
    EXPECT_FALSE(cover_accent(""));
}

TEST(CoverAccent, SamplesTheGridOfItsSize) {
    // Colourful pixels only where a grid point falls: the accent exists exactly when sampled.
    const struct {
        int width, height, x, y;
        bool sampled;
    } cases[] = {
        {10, 10, 7, 3, true},        // small pictures: every pixel
        {48, 48, 2, 4, true},        // every second pixel
        {48, 48, 3, 4, false},
        {1000, 100, 41 * 5, 4 * 7, true},  // steps 41 and 4
        {1000, 100, 41 * 5 + 1, 4 * 7, false},
        {1000, 100, 41 * 5, 4 * 7 + 2, false},
    };
    for (const auto& c : cases) {
        const auto png = encode_png(c.width, c.height, grey_except([&](int x, int y) { return x == c.x && y == c.y; }));
        const auto accent = cover_accent(png);
        EXPECT_EQ(accent.has_value(), c.sampled) << c.width << "x" << c.height << " at " << c.x << "," << c.y;
        if (c.sampled && accent) {
            EXPECT_EQ(*accent, (Rgb{200, 40, 10}));
        }
    }
}

TEST(CoverAccent, AveragesTruncateAndAlphaIsIgnored) {
    const auto two = encode_png(2, 1, [](int x, int) -> std::array<std::uint8_t, 4> {
        return x == 0 ? std::array<std::uint8_t, 4>{30, 40, 50, 255} : std::array<std::uint8_t, 4>{31, 41, 51, 0};
    });
    EXPECT_EQ(cover_accent(two), (Rgb{30, 40, 50}));
    EXPECT_EQ(cover_accent(testing::encode_webp_lossless(8, 8, solid(10, 200, 90))), (Rgb{10, 200, 90}));
    const auto jpeg = cover_accent(testing::encode_jpeg(16, 16, solid(200, 30, 30)));
    ASSERT_TRUE(jpeg);
    EXPECT_NEAR(jpeg->r, 200, 3);
}

TEST(CoverImage, HugePicturesAreRefusedBeforeDecoding) {
    // PNG headers claiming more than 4096 pixels on a side (12000 x 12000 would be 576 MB).
    for (const auto& [width, height] : {std::pair{12000u, 12000u}, {4097u, 1u}, {1u, 4097u}}) {
        auto png = encode_png(1, 1, solid(1, 2, 3));
        for (int i = 0; i < 4; ++i) {
            png[16 + i] = static_cast<char>((width >> (24 - 8 * i)) & 0xFF);
            png[20 + i] = static_cast<char>((height >> (24 - 8 * i)) & 0xFF);
        }
        auto decoded = decode_image(png);
        ASSERT_FALSE(decoded) << width << "x" << height;
        EXPECT_EQ(decoded.error(), "image too large");
    }
}

TEST(CoverPipeline, PopupsGetPictureAndTintOrNothing) {
    testing::Scenario s;
    testing::FakeHttpServer::Reply png;
    png.content_type = "image/png";
    png.body = encode_png(40, 40, solid(70, 14, 16));
    s.serve_cover("/cover.png", png);
    testing::FakeHttpServer::Reply slow = png;
    slow.delay = std::chrono::milliseconds(1000);  // past the (shortened) limit
    s.serve_cover("/slow.png", slow);

    const auto post_track = [&](const std::string& title, const std::string& cover) {
        s.clock().advance_millis(1);  // each cover gets its own file name
        return s.post("/track", R"({"artist":"A","track":")" + title + R"(","cover_url":")" + cover + R"("})");
    };
    post_track("one", "  " + s.cover_url("/cover.png") + " ");
    post_track("two", s.cover_url("/missing"));
    const auto before_slow = std::chrono::steady_clock::now();
    post_track("three", s.cover_url("/slow.png"));
    const auto slow_took = std::chrono::steady_clock::now() - before_slow;
    post_track("four", "   ");
    post_track("five", "file:///etc/passwd");

    const auto popups = s.desktop().popups_copy();
    ASSERT_EQ(popups.size(), 5u);
    ASSERT_TRUE(popups[0].image_path);
    // The popup decodes the cover once, for its picture and its panel's colour, whether it reads
    // it before its window shows or after.
    EXPECT_FALSE(popups[0].accent);
    for (const PictureLoad load : {PictureLoad::with_the_view, PictureLoad::after_the_first_frame}) {
        auto view = prepare_popup(popups[0], 1.0f, load);
        ASSERT_TRUE(view) << view.error();
        load_picture_later(*view);
        EXPECT_EQ(view->request.accent, (Rgb{70, 14, 16}));
        EXPECT_TRUE(view->picture);
    }
    EXPECT_EQ(testing::read_text(fs::path_from_utf8(*popups[0].image_path)), png.body);
    const auto name = fs::path_to_utf8(fs::path_from_utf8(*popups[0].image_path).filename());
    EXPECT_EQ(name, "wrenlet_cover_" + std::to_string(s.clock().unix_millis() - 4) + ".img");
#if !defined(_WIN32)  // on Windows the per-user temporary folder is private by its place
    struct stat info {};
    ASSERT_EQ(::stat(fs::path_from_utf8(*popups[0].image_path).parent_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 077, 0u);  // a private folder
#endif

    // The 404 page is kept like a picture, but has no colour.
    ASSERT_TRUE(popups[1].image_path);
    EXPECT_NE(testing::read_text(fs::path_from_utf8(*popups[1].image_path)).find("Not found"), std::string::npos);
    auto page = prepare_popup(popups[1]);
    ASSERT_TRUE(page) << page.error();
    EXPECT_FALSE(page->request.accent);
    EXPECT_FALSE(page->picture);
    for (int i : {2, 3, 4}) {
        EXPECT_FALSE(popups[i].image_path) << i;
        EXPECT_FALSE(popups[i].accent) << i;
    }
    EXPECT_LT(slow_took, std::chrono::milliseconds(900));
    EXPECT_EQ(s.covers.request_count(), 3u);
}

// Covers an earlier run left in the private temporary folder go at start; nothing else there.
TEST(CoverTemp, LeftoversOfAnEarlierRunAreRemoved) {
    testing::TempDir temp;
    testing::ScopedEnv env;
#if defined(_WIN32)
    env.set("TMP", fs::path_to_utf8(temp.path()));
#else
    env.set("XDG_RUNTIME_DIR", fs::path_to_utf8(temp.path()));
#endif
    ManualClock clock;
    std::vector<std::string> covers;
    for (int i = 0; i < 3; ++i) {
        clock.set_millis(1000 + i);
        auto saved = save_cover_temp("bytes", clock);
        ASSERT_TRUE(saved) << saved.error();
        covers.push_back(*saved);
    }
    const auto folder = fs::path_from_utf8(covers[0]).parent_path();
    testing::write_text(folder / "notes.txt", "kept");
    // This run's covers (from its start on) stay: their popups may still show them.
    EXPECT_EQ(remove_leftover_covers(1002), 2u);
    EXPECT_FALSE(std::filesystem::exists(fs::path_from_utf8(covers[0])));
    EXPECT_FALSE(std::filesystem::exists(fs::path_from_utf8(covers[1])));
    EXPECT_TRUE(std::filesystem::exists(fs::path_from_utf8(covers[2])));
    EXPECT_TRUE(std::filesystem::exists(folder / "notes.txt"));
}

#if !defined(_WIN32)
TEST(CoverTemp, RefusesAFolderThatIsNotPrivate) {
    testing::TempDir temp;
    testing::ScopedEnv env;
    env.set("XDG_RUNTIME_DIR", fs::path_to_utf8(temp.path()));
    std::filesystem::create_directories(temp.path() / "wrenlet_popup");
    std::filesystem::permissions(temp.path() / "wrenlet_popup", std::filesystem::perms::all);
    ManualClock clock;
    auto saved = save_cover_temp("bytes", clock);
    ASSERT_FALSE(saved);
    EXPECT_TRUE(saved.error().starts_with("cover temp write error: ")) << saved.error();
}
#endif

}  // namespace
}  // namespace wrenlet
