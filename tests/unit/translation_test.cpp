#include <fmt/format.h>
#include <gtest/gtest.h>

#include "i18n/plural_rule.hpp"
#include "i18n/translate.hpp"
#include "state/lastfm_row.hpp"
#include "state/listenbrainz_row.hpp"
#include "state/love_offer.hpp"

namespace wrenlet {
namespace {

// The language the test asked for, and English again afterwards for every other test.
struct InLanguage {
    explicit InLanguage(std::string_view setting) { i18n::use_language(setting); }
    ~InLanguage() { i18n::use_language("en"); }
};

TEST(Translation, RussianPluralFormsByTheCatalogsOwnRule) {
    const auto rule = i18n::PluralRule::parse(
        "(n%10==1 && n%100!=11 ? 0 : n%10>=2 && n%10<=4 && (n%100<10 || n%100>=20) ? 1 : 2)");
    ASSERT_TRUE(rule) << rule.error();
    InLanguage russian("ru");
    const struct {
        unsigned long n;
        unsigned long form;
        const char* waiting;
    } cases[] = {
        {1, 0, "Last.fm: вход не выполнен · 1 прослушивание ждёт отправки"},
        {2, 1, "Last.fm: вход не выполнен · 2 прослушивания ждут отправки"},
        {5, 2, "Last.fm: вход не выполнен · 5 прослушиваний ждут отправки"},
        {11, 2, "Last.fm: вход не выполнен · 11 прослушиваний ждут отправки"},
        {21, 0, "Last.fm: вход не выполнен · 21 прослушивание ждёт отправки"},
        {22, 1, "Last.fm: вход не выполнен · 22 прослушивания ждут отправки"},
        {25, 2, "Last.fm: вход не выполнен · 25 прослушиваний ждут отправки"},
        {111, 2, "Last.fm: вход не выполнен · 111 прослушиваний ждут отправки"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.n);
        EXPECT_EQ(rule->form(c.n), c.form);
        LastfmRow row;
        row.waiting = c.n;
        EXPECT_EQ(lastfm_row_text(row), c.waiting);
    }
    ListenbrainzRow listens;
    listens.shown = true;
    listens.link = ListenbrainzRow::Link::connected;
    listens.user_name = "lena";
    listens.waiting = 3;
    EXPECT_EQ(listenbrainz_row_text(listens), "ListenBrainz: подключено (lena) · 3 прослушивания ждут отправки");
    EXPECT_EQ(love_item_text("Группа крови"), "Отметить «Группа крови» как любимый трек на Last.fm");
}

TEST(Translation, EnglishIsExactlyTheTextsOfBefore) {
    InLanguage english("en");
    LastfmRow row;
    row.link = LastfmRow::Link::connected;
    row.username = "ann";
    row.waiting = 1;
    row.refused = 3;
    EXPECT_EQ(lastfm_row_text(row), "Last.fm: connected as ann · 1 play waiting · 3 plays refused");
    EXPECT_EQ(i18n::tr("Do not disturb"), "Do not disturb");
    EXPECT_EQ(i18n::tr("a text no catalog has"), "a text no catalog has");
}

TEST(Translation, TheLanguageFollowsTheVariablesInGettextsOrder) {
    using i18n::Language;
    using Env = std::optional<std::string>;
    const struct {
        Env language, lc_all, lc_messages, lang;
        Language expected;
    } cases[] = {
        {{}, {}, {}, "ru_RU.UTF-8", Language::russian},
        {{}, {}, {}, "en_US.UTF-8", Language::english},
        {{}, {}, {}, "C", Language::english},
        {{}, {}, {}, "POSIX", Language::english},
        {{}, {}, {}, {}, Language::english},
        {"ru:en", "en_US.UTF-8", {}, {}, Language::russian},
        {"", "ru_UA.UTF-8", {}, "en_GB", Language::russian},
        {{}, "C.UTF-8", "ru_RU.UTF-8", {}, Language::english},
        {{}, {}, "ru_RU.UTF-8", "en_US", Language::russian},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(i18n::language_from_environment(c.language, c.lc_all, c.lc_messages, c.lang), c.expected)
            << c.language.value_or("-") << " " << c.lc_all.value_or("-") << " " << c.lc_messages.value_or("-") << " "
            << c.lang.value_or("-");
    }
}

}  // namespace
}  // namespace wrenlet

#include "popup/frame_renderer.hpp"
#include "popup/popup_request.hpp"

namespace wrenlet {
namespace {

// Every status popup in Russian fits its panel, at 100 % and at 200 %: nothing is cut.
TEST(Translation, RussianStatusPopupsFitWithoutACut) {
    InLanguage russian("ru");
    const std::pair<std::string_view, std::string_view> popups[] = {
        {"Browser extension not connected", "Start extension to show track popups"},
        {"Yandex Music", "Reload tab to restore track popups"},
        {"Last.fm", "Last.fm is not answering right now"},
        {"Last.fm", "Last.fm cannot be reached right now"},
        {"Last.fm", "Last.fm would not take this play: {}"},
        {"Last.fm", "Connection established"},
        {"Last.fm", "Session ended. Sign in again from the extension"},
        {"Last.fm", "Wrong user name or password. Sign in again from the extension"},
        {"Last.fm", "Last.fm refuses this build's API key"},
        {"ListenBrainz", "Not signed in: check the ListenBrainz token in the settings"},
        {"Settings", "Settings file could not be read; it was kept as {}"},
        {"Rules", "Rules file could not be used; it was kept as {}"},
    };
    for (const auto& [title, message] : popups) {
        // A file's name may be shortened as in English; the words around it are not.
        const std::string subtitle = fmt::format(fmt::runtime(i18n::tr(message)), "");
        EXPECT_NE(subtitle, std::string(message).substr(0, subtitle.size()));  // it is Russian
        for (const float scale : {1.0f, 2.0f}) {
            SCOPED_TRACE(std::string(message) + " at " + std::to_string(scale));
            auto view = prepare_popup(status_popup_request(StatusKind::Error, i18n::tr(title), subtitle), scale);
            ASSERT_TRUE(view) << view.error();
            PopupSurface surface(view->width(), view->height());
            render_full_frame(*view, 1.0f, 1.0f, surface);
            ASSERT_TRUE(view->title_line && view->subtitle_line);
            EXPECT_EQ(view->request.title, i18n::tr(title));
            EXPECT_EQ(view->request.subtitle, subtitle);
            EXPECT_FALSE(view->title_line->cut);
            EXPECT_FALSE(view->subtitle_line->cut);
        }
    }
}

}  // namespace
}  // namespace wrenlet
