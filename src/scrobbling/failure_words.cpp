/*
 * Turns a classified Last.fm or ListenBrainz failure into one translated sentence for the user.
 * The kind picks the sentence; a transient Last.fm failure also looks at status and code, and a
 * refused play quotes Last.fm's message, which lastfm_message cuts out of the error text.
 */
#include "scrobbling/failure_words.hpp"

#include <fmt/format.h>

#include "i18n/translate.hpp"
#include "util/text.hpp"

namespace wrenlet {

std::string lastfm_message(const std::string& text) {
    constexpr std::string_view prefix = "Last.fm error ";
    if (!text.starts_with(prefix)) return {};
    // For "Last.fm error 6: Invalid parameters; body=x" the search starts at index 14, finds the
    // colon at 15 and the body mark at 35, so 35 - 15 - 2 = 18 characters are kept. The body mark
    // cannot match before colon + 2, so the length never wraps below zero.
    const auto colon = text.find(": ", prefix.size());
    if (colon == std::string::npos) return {};
    const auto body = text.find("; body=", colon);
    return text::trim(text.substr(colon + 2, body == std::string::npos ? std::string::npos : body - colon - 2));
}

std::string lastfm_failure_words(const LastfmFailure& failure) {
    using Kind = LastfmFailureKind;
    switch (failure.kind) {
        case Kind::transient:
            // Neither an HTTP status nor an error code means that no answer came back at all.
            if (failure.status == 0 && !failure.code) return i18n::tr("Last.fm cannot be reached right now");
            return i18n::tr("Last.fm is not answering right now");
        case Kind::network_refused:
            return i18n::tr("Last.fm turns this network away");
        case Kind::session_ended:
            return i18n::tr("Last.fm ended the session: sign in again");
        case Kind::login_refused:
            return i18n::tr("Last.fm did not accept the user name or password");
        case Kind::api_key_refused:
            return i18n::tr("Last.fm refuses this program's API key");
        case Kind::refused: {
            const std::string said = lastfm_message(failure.text);
            if (said.empty()) return i18n::tr("Last.fm would not take this play");
            // The format string is a translation looked up at run time, hence fmt::runtime; the
            // message fills its {} placeholder.
            return fmt::format(fmt::runtime(i18n::tr("Last.fm would not take this play: {}")), said);
        }
        case Kind::bad_signature:
            return i18n::tr("Last.fm refused this program's signature");
        case Kind::proxy_login:
            return i18n::tr("The proxy asks for a user name and password");
        case Kind::unexpected_answer:
            return i18n::tr("Last.fm gave an answer this program does not understand");
    }
    // Reached only by a kind the switch does not handle; it is then worded as an outage.
    return i18n::tr("Last.fm is not answering right now");
}

std::string listenbrainz_failure_words(const ListenbrainzFailure& failure) {
    using Kind = ListenbrainzFailureKind;
    switch (failure.kind) {
        case Kind::transient:
            return i18n::tr("ListenBrainz is not answering right now");
        case Kind::rate_limited:
            return i18n::tr("ListenBrainz asks to wait a moment");
        case Kind::signed_out:
            return i18n::tr("ListenBrainz did not accept the token");
        case Kind::refused:
            return i18n::tr("ListenBrainz would not take this listen");
    }
    return i18n::tr("ListenBrainz is not answering right now");
}

}  // namespace wrenlet
