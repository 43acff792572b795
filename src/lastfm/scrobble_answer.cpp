/*
 * Reads the answer to a scrobble request into one verdict per play sent. read_play_verdicts finds
 * the listed entries, verdict_of judges each one by its ignoredMessage, and code_of extracts the
 * number that the table of known codes turns into an outcome. Missing or oddly shaped parts do not
 * raise an error; they leave a play at the default, delivered.
 */
#include "lastfm/scrobble_answer.hpp"

#include <charconv>

namespace wrenlet {
namespace {

// Takes the code as a JSON integer or as a string. 0 also stands for "no readable code", which
// verdict_of treats as delivered.
std::int64_t code_of(const nlohmann::json& message) {
    if (!message.is_object() || !message.contains("code")) return 0;
    const auto& code = message["code"];
    if (code.is_number_integer()) return code.get<std::int64_t>();
    if (code.is_string()) {
        const auto& digits = code.get_ref<const std::string&>();
        std::int64_t value = 0;
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        // from_chars stops at the first character that is not part of the number, so the end is
        // compared too: "3" gives 3, "3x" gives 0.
        if (ec == std::errc() && end == digits.data() + digits.size()) return value;
    }
    return 0;
}

struct KnownCode {
    std::int64_t code;
    PlayVerdict::Outcome outcome;
    const char* reason;  // when Last.fm gives none
};
constexpr KnownCode known_codes[] = {
    {0, PlayVerdict::Outcome::delivered, ""},
    {1, PlayVerdict::Outcome::dropped, "artist ignored"},
    {2, PlayVerdict::Outcome::dropped, "track ignored"},
    {3, PlayVerdict::Outcome::dropped, "timestamp too old"},
    {4, PlayVerdict::Outcome::clock_ahead, "timestamp too new"},
    {5, PlayVerdict::Outcome::daily_limit, "daily scrobble limit exceeded"},
};

PlayVerdict verdict_of(const nlohmann::json& scrobble) {
    PlayVerdict verdict;
    if (!scrobble.is_object() || !scrobble.contains("ignoredMessage")) return verdict;
    const auto& message = scrobble["ignoredMessage"];
    verdict.code = code_of(message);
    if (message.is_object() && message.contains("#text") && message["#text"].is_string()) {
        verdict.reason = message["#text"].get<std::string>();
    }
    // Last.fm's own text wins over the table's; the table fills in only an empty reason.
    for (const auto& known : known_codes) {
        if (known.code != verdict.code) continue;
        verdict.outcome = known.outcome;
        if (verdict.reason.empty()) verdict.reason = known.reason;
        return verdict;
    }
    // A code this program does not know: Last.fm did not take the play, and whether it ever
    // will is unknown. Kept and tried again later, like a play sent too early.
    verdict.outcome = PlayVerdict::Outcome::clock_ahead;
    // Code 9 without a text, for example, reads "ignored (code 9)".
    if (verdict.reason.empty()) verdict.reason = "ignored (code " + std::to_string(verdict.code) + ")";
    return verdict;
}

}  // namespace

std::vector<PlayVerdict> read_play_verdicts(const nlohmann::json& answer, std::size_t plays) {
    // The result has exactly `plays` entries whatever the answer holds, so callers can index it by
    // their own list.
    std::vector<PlayVerdict> verdicts(plays);
    if (!answer.is_object() || !answer.contains("scrobbles")) return verdicts;
    const auto& scrobbles = answer["scrobbles"];
    if (!scrobbles.is_object() || !scrobbles.contains("scrobble")) return verdicts;
    const auto& listed = scrobbles["scrobble"];
    if (listed.is_array()) {
        // Bounded on both sides: surplus entries are ignored, and plays beyond the end of the list
        // stay delivered.
        for (std::size_t i = 0; i < plays && i < listed.size(); ++i) verdicts[i] = verdict_of(listed[i]);
    } else if (plays > 0) {
        verdicts[0] = verdict_of(listed);
    }
    return verdicts;
}

}  // namespace wrenlet
