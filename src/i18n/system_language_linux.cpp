/*
 * Finds the user's language on Linux by handing four environment variables to
 * language_from_environment, which makes the choice.
 */
#include <cstdlib>

#include "i18n/translate.hpp"

namespace wrenlet::i18n {
namespace {

std::optional<std::string> variable(const char* name) {
    // An unset variable becomes nullopt, while one set to nothing stays an empty string.
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
}

}  // namespace

Language system_language() {
    return language_from_environment(variable("LANGUAGE"), variable("LC_ALL"), variable("LC_MESSAGES"),
                                     variable("LANG"));
}

}  // namespace wrenlet::i18n
