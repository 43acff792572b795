/*
 * Fetches a cover's bytes, works out an accent colour from the picture and keeps covers as files
 * in the private temporary folder. Fetching and colouring answer a failure with nothing, while
 * saving returns an error text. save_cover_temp and remove_leftover_covers share the file name's
 * form, prefix, milliseconds and suffix, so a change in one must be made in the other.
 */
#include "popup/cover.hpp"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <system_error>

#include "render/image.hpp"
#include "util/file_ops.hpp"
#include "util/temp_dir.hpp"
#include "util/text.hpp"

namespace wrenlet {

// The strings are taken by value so that they live in the coroutine's frame across the wait;
// `client` is a reference and must outlive it.
boost::asio::awaitable<std::optional<std::string>> fetch_cover(HttpClient& client, std::string url,
                                                               std::chrono::milliseconds limit, std::string proxy) {
    HttpRequest request;
    request.url = std::move(url);
    request.time_limit = limit;
    request.proxy = std::move(proxy);
    auto response = co_await client.send(std::move(request));
    if (!response) co_return std::nullopt;
    co_return std::move(response->body);
}

std::optional<Rgb> cover_accent(std::string_view bytes) {
    auto image = decode_image(bytes);
    if (!image) return std::nullopt;
    return cover_accent(*image);
}

std::optional<Rgb> cover_accent(const RgbaImage& picture) {
    const RgbaImage* image = &picture;
    if (image->width <= 0 || image->height <= 0) return std::nullopt;
    // A width of 600 gives a step of 25 and 24 samples; 100 gives 4 and 25 samples. Below 48 the
    // step is 1 and each pixel counts, so it never becomes zero and the loops advance.
    const auto step = [](int size) { return size / 24 < 2 ? 1 : size / 24; };
    const int step_x = step(image->width), step_y = step(image->height);
    std::uint64_t sum_r = 0, sum_g = 0, sum_b = 0, count = 0;
    for (int y = 0; y < image->height; y += step_y) {
        // Four bytes a pixel, the fourth not read. The cast comes first so that the product is
        // computed in size_t and not in int.
        const std::uint8_t* row = image->pixels.data() + static_cast<std::size_t>(y) * image->width * 4;
        for (int x = 0; x < image->width; x += step_x) {
            const std::uint8_t r = row[x * 4], g = row[x * 4 + 1], b = row[x * 4 + 2];
            // The spread between the strongest and weakest channel measures colour: (200, 190,
            // 195) has 10 and is skipped as grey, (200, 100, 50) has 150 and counts.
            const int hi = std::max({r, g, b}), lo = std::min({r, g, b});
            // Skip near-black and grey samples: they say nothing about the cover's colour.
            if (hi < 24 || hi - lo < 12) continue;
            sum_r += r;
            sum_g += g;
            sum_b += b;
            ++count;
        }
    }
    // A wholly dark or grey picture leaves no sample, and the division below needs at least one.
    if (count == 0) return std::nullopt;
    return Rgb{static_cast<std::uint8_t>(sum_r / count), static_cast<std::uint8_t>(sum_g / count),
               static_cast<std::uint8_t>(sum_b / count)};
}

Result<std::string> save_cover_temp(std::string_view bytes, const Clock& clock) {
    auto dir = private_temp_dir();
    if (!dir) return fail("cover temp write error: " + dir.error());
    const auto path = *dir / ("wrenlet_cover_" + std::to_string(clock.unix_millis()) + ".img");
    // A cover is a cache entry for one popup: no need to force it to the disk.
    auto file = fs::WritableFile::create(path, true);
    if (!file) return fail("cover temp write error: " + file.error());
    if (auto written = file->write_all(bytes); !written) return fail("cover temp write error: " + written.error());
    // Closing is checked too, since a write error may show only then.
    if (auto closed = file->close(); !closed) return fail("cover temp write error: " + closed.error());
    return text::to_utf8_lossy(fs::path_to_utf8(path));
}

std::size_t remove_leftover_covers(std::int64_t before_unix_millis) {
    constexpr std::string_view prefix = "wrenlet_cover_", suffix = ".img";
    auto dir = private_temp_dir();
    if (!dir) return 0;
    std::size_t removed = 0;
    for (const auto& name : fs::list_directory(*dir)) {
        // The length check demands at least one character between prefix and suffix, which keeps
        // the subtraction below from wrapping around.
        if (name.size() <= prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix)) {
            continue;
        }
        const std::string_view stamp(name.data() + prefix.size(), name.size() - prefix.size() - suffix.size());
        std::int64_t saved_at = 0;
        const auto [end, error] = std::from_chars(stamp.data(), stamp.data() + stamp.size(), saved_at);
        // The whole middle must be a number that fits: "wrenlet_cover_12a.img" is left alone. A
        // cover stamped exactly at the limit is kept.
        if (error != std::errc() || end != stamp.data() + stamp.size() || saved_at >= before_unix_millis) continue;
        std::error_code ec;
        // With the error code nothing is thrown: a file that is gone or cannot be removed is not
        // counted, and the loop goes on.
        if (std::filesystem::remove(*dir / fs::path_from_utf8(name), ec)) ++removed;
    }
    return removed;
}

}  // namespace wrenlet
