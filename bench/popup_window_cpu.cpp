// CPU per frame of whole popups: run_popup shows a track popup with a picture for its seven
// seconds; the thread's CPU time is divided by the ticks. On Linux it uses the X display named
// by DISPLAY (run it once with a compositor, xcompmgr, and once without to compare the two
// paths); on Windows the layered window (under Wine, on the prefix's display). A second
// argument "cjk" draws a Japanese title with an emoji instead of the Cyrillic one.
#if defined(_WIN32)
#include <windows.h>
#else
#include <time.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/images.hpp"
#include "support/temp_env.hpp"
#include "popup/popup_timeline.hpp"
#include "popup/popup_window.hpp"

namespace {

double thread_cpu_ms() {
#if defined(_WIN32)
    FILETIME created, ended, kernel, user;
    GetThreadTimes(GetCurrentThread(), &created, &ended, &kernel, &user);
    const auto ticks = [](FILETIME t) { return (static_cast<unsigned long long>(t.dwHighDateTime) << 32) | t.dwLowDateTime; };
    return static_cast<double>(ticks(kernel) + ticks(user)) / 1e4;  // 100 ns units
#else
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
#endif
}

}  // namespace

int main(int argc, char** argv) {
    using namespace wrenlet;
    if (!std::getenv("DISPLAY")) {  // Wine passes it on too
        std::fprintf(stderr, "set DISPLAY\n");
        return 1;
    }
    const int popups = argc > 1 ? std::atoi(argv[1]) : 3;
    // "cjk": a Japanese title with an emoji, drawn through fallback faces; "scripts": five
    // scripts in turn (Cyrillic, Japanese with an emoji, Arabic, Hebrew, Devanagari). A third
    // argument "nocover" shows them without a picture.
    const std::string kind = argc > 2 ? argv[2] : "cyrillic";
    const bool with_cover = !(argc > 3 && std::string(argv[3]) == "nocover");
    std::vector<std::pair<std::string, std::string>> texts = {{"Мумий Тролль", "Владивосток 2000"}};
    if (kind == "cjk") texts = {{"米津玄師 🔥", "Lemon (レモン)"}};
    if (kind == "scripts") {
        texts = {{"Мумий Тролль", "Владивосток 2000"}, {"米津玄師 🔥", "Lemon (レモン)"}, {"فيروز", "نسم علينا الهوى"},
                 {"עומר אדם", "שני משוגעים"}, {"अरिजीत सिंह", "तुम ही हो"}};
    }
    testing::TempDir temp;
    const auto cover = temp.path() / "cover.png";
    testing::write_text(cover, testing::encode_png(600, 600, [](int x, int y) -> std::array<std::uint8_t, 4> {
        return {static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y), 90, 255};
    }));
    double total = 0;
    const double frames = static_cast<double>(popup_life_ms) / popup_tick_ms;
    for (int i = 0; i < popups; ++i) {
        const double before = thread_cpu_ms();
        const auto& [title, subtitle] = texts[static_cast<std::size_t>(i) % texts.size()];
        std::optional<std::string> picture;
        if (with_cover) picture = cover.string();
        auto shown = run_popup(track_popup_request(title, subtitle, picture, Rgb{120, 60, 200}));
        const double used = thread_cpu_ms() - before;
        if (!shown) {
            std::fprintf(stderr, "popup error: %s\n", shown.error().c_str());
            return 1;
        }
        std::printf("popup %d: %.1f ms CPU in all, %.3f ms per frame (%.2f %% of a %d ms tick)\n", i + 1, used,
                    used / frames, 100.0 * used / frames / popup_tick_ms, popup_tick_ms);
        total += used;
    }
    std::printf("mean: %.1f ms CPU per popup over %d\n", total / popups, popups);
}
