/*
 * Applies one settings change through change_app_config and passes a failure on as its text. A
 * file kept aside still counts as success: the popup only informs, and is skipped when the
 * launcher is empty, since calling an empty std::function throws.
 */
#include "state/save_setting.hpp"

#include <fmt/format.h>

#include "i18n/translate.hpp"

namespace wrenlet {

Result<void> save_setting(const PopupLauncher& launcher, const std::function<void(AppConfig&)>& change,
                          std::int64_t now_unix_seconds) {
    auto changed = change_app_config(
        [&change](AppConfig& config) -> Result<void> {
            change(config);
            return {};
        },
        now_unix_seconds);
    if (!changed) return fail(changed.error().text);
    if (changed->kept_as && launcher) {
        launcher(status_popup_request(
            StatusKind::Error, i18n::tr("Settings"),
            fmt::format(fmt::runtime(i18n::tr("Settings file could not be read; it was kept as {}")), *changed->kept_as)));
    }
    return {};
}

}  // namespace wrenlet
