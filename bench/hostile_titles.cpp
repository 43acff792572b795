// CPU to prepare and draw a popup for titles made to be slow, against ordinary ones: the text is
// shortened, segmented, shaped, cut to the panel and drawn once at full opacity, as a popup's
// thread does before its first frame. Each title is run a few times after one warm-up (fonts
// found and glyphs cached); the figure is the thread's CPU time per popup.
#include <benchmark/benchmark.h>

#include <string>

#include "popup/frame_renderer.hpp"
#include "popup/popup_request.hpp"

namespace {

using namespace wrenlet;

std::string repeat(const std::string& unit, std::size_t times) {
    std::string text;
    text.reserve(unit.size() * times);
    for (std::size_t i = 0; i < times; ++i) text += unit;
    return text;
}

struct Title {
    const char* name;
    std::string title;
};

const std::vector<Title>& titles() {
    static const std::vector<Title> all = {
        {"latin", "Мумий Тролль — Владивосток 2000"},
        {"five_scripts", "米津玄師 Lemon (レモン) فيروز עומר तुम ही हो 🔥"},
        {"marks_490k", "a" + repeat("\u0301", 490'000)},             // 980 KB
        {"flag_letters_250k", repeat("\U0001F1EF", 250'000)},         // 1 MB
        {"zwj_chain_1_3mb", repeat("\U0001F469\u200D", 185'000)},     // 1.3 MB, one character by Unicode's rules
        {"marks_on_every_letter", repeat("a" + repeat("\u0301", 30), 30'000)},
        {"devanagari_conjuncts", repeat("क्", 300'000)},
    };
    return all;
}

void BM_PreparePopup(benchmark::State& state) {
    const Title& t = titles()[static_cast<std::size_t>(state.range(0))];
    state.SetLabel(t.name);
    PopupSurface surface;
    if (auto warm = prepare_popup(track_popup_request("warm", "up", std::nullopt, std::nullopt))) {
        render_full_frame(*warm, 1.0f, 1.0f, surface);
    }
    for (auto _ : state) {
        auto view = prepare_popup(track_popup_request(t.title, t.title, std::nullopt, Rgb{120, 60, 200}));
        if (!view) {
            state.SkipWithError(view.error().c_str());
            return;
        }
        render_full_frame(*view, 1.0f, 1.0f, surface);
        benchmark::DoNotOptimize(surface.bytes().data());
    }
}
BENCHMARK(BM_PreparePopup)->DenseRange(0, 6)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
