#include "state/listenbrainz_row.hpp"

#include <fmt/format.h>

#include "i18n/translate.hpp"
#include "state/row_count.hpp"

namespace wrenlet {

std::optional<std::string> listenbrainz_row_text(const ListenbrainzRow& row) {
    using i18n::tr;
    if (!row.shown) return std::nullopt;
    std::string text;
    switch (row.link) {
        case ListenbrainzRow::Link::connected:
            text = row.user_name.empty() ? tr("ListenBrainz: connected")
                                         : fmt::format(fmt::runtime(tr("ListenBrainz: connected as {}")), row.user_name);
            break;
        case ListenbrainzRow::Link::not_connected:
            text = tr("ListenBrainz: not connected");
            break;
        case ListenbrainzRow::Link::not_signed_in:
            text = tr("ListenBrainz: not signed in");
            break;
    }
    return text + row_count(row.waiting, i18n::trn("{} listen waiting", "{} listens waiting", row.waiting));
}

void ListenbrainzRowReporter::set_link(bool shown, ListenbrainzRow::Link link, std::string user_name) {
    std::lock_guard lock(mutex_);
    row_.shown = shown;
    row_.link = link;
    row_.user_name = std::move(user_name);
    report_locked();
}

void ListenbrainzRowReporter::set_waiting(std::size_t listens) {
    std::lock_guard lock(mutex_);
    row_.waiting = listens;
    report_locked();
}

void ListenbrainzRowReporter::set_refused(std::size_t listens) {
    std::lock_guard lock(mutex_);
    row_.refused = listens;
    report_locked();
}

ListenbrainzRow ListenbrainzRowReporter::current() const {
    std::lock_guard lock(mutex_);
    return row_;
}

void ListenbrainzRowReporter::report_locked() {
    if (reported_ == row_) return;
    reported_ = row_;
    if (notify_) notify_(row_);
}

}  // namespace wrenlet
