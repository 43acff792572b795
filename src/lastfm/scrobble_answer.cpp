#include "lastfm/scrobble_answer.hpp"

#include <charconv>

namespace wrenlet {
namespace {

std::int64_t code_of(const nlohmann::json& message) {
    if (!message.is_object() || !message.contains("code")) return 0;
    const auto& code = message["code"];
    if (code.is_number_integer()) return code.get<std::int64_t>();
    if (code.is_string()) {
        const auto& digits = code.get_ref<const std::string&>();
        std::int64_t value = 0;
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        if (ec == std::errc() && end == digits.data() + digits.size()) return value;
    }
    return 0;
}

PlayVerdict verdict_of(const nlohmann::json& scrobble) {
    PlayVerdict verdict;
    if (!scrobble.is_object() || !scrobble.contains("ignoredMessage")) return verdict;
    const auto& message = scrobble["ignoredMessage"];
    verdict.code = code_of(message);
    if (message.is_object() && message.contains("#text") && message["#text"].is_string()) {
        verdict.reason = message["#text"].get<std::string>();
    }
    switch (verdict.code) {
        case 0:
            verdict.outcome = PlayVerdict::Outcome::delivered;
            return verdict;
        case 1:
            if (verdict.reason.empty()) verdict.reason = "artist ignored";
            verdict.outcome = PlayVerdict::Outcome::dropped;
            return verdict;
        case 2:
            if (verdict.reason.empty()) verdict.reason = "track ignored";
            verdict.outcome = PlayVerdict::Outcome::dropped;
            return verdict;
        case 3:
            if (verdict.reason.empty()) verdict.reason = "timestamp too old";
            verdict.outcome = PlayVerdict::Outcome::dropped;
            return verdict;
        case 4:
            if (verdict.reason.empty()) verdict.reason = "timestamp too new";
            verdict.outcome = PlayVerdict::Outcome::clock_ahead;
            return verdict;
        case 5:
            if (verdict.reason.empty()) verdict.reason = "daily scrobble limit exceeded";
            verdict.outcome = PlayVerdict::Outcome::daily_limit;
            return verdict;
        default:
            // A code this program does not know: Last.fm did not take the play, and whether it
            // ever will is unknown. Kept and tried again later, like a play sent too early.
            if (verdict.reason.empty()) verdict.reason = "ignored (code " + std::to_string(verdict.code) + ")";
            verdict.outcome = PlayVerdict::Outcome::clock_ahead;
            return verdict;
    }
}

}  // namespace

std::vector<PlayVerdict> read_play_verdicts(const nlohmann::json& answer, std::size_t plays) {
    std::vector<PlayVerdict> verdicts(plays);
    if (!answer.is_object() || !answer.contains("scrobbles")) return verdicts;
    const auto& scrobbles = answer["scrobbles"];
    if (!scrobbles.is_object() || !scrobbles.contains("scrobble")) return verdicts;
    const auto& listed = scrobbles["scrobble"];
    if (listed.is_array()) {
        for (std::size_t i = 0; i < plays && i < listed.size(); ++i) verdicts[i] = verdict_of(listed[i]);
    } else if (plays > 0) {
        verdicts[0] = verdict_of(listed);
    }
    return verdicts;
}

}  // namespace wrenlet
