#include "state/lastfm_row.hpp"

#include <fmt/format.h>

#include "i18n/translate.hpp"
#include "state/row_count.hpp"

namespace wrenlet {

std::string lastfm_row_text(const LastfmRow& row) {
    using i18n::tr;
    std::string text;
    switch (row.link) {
        case LastfmRow::Link::connected:
            text = row.username.empty() ? tr("Last.fm: connected")
                                        : fmt::format(fmt::runtime(tr("Last.fm: connected as {}")), row.username);
            break;
        case LastfmRow::Link::not_connected:
            text = tr("Last.fm: not connected");
            break;
        case LastfmRow::Link::not_signed_in:
            text = tr("Last.fm: not signed in");
            break;
        case LastfmRow::Link::sign_in_again:
            text = tr("Last.fm: sign in again");
            break;
        case LastfmRow::Link::api_key_refused:
            text = tr("Last.fm: this build's API key is refused");
            break;
        case LastfmRow::Link::network_refused:
            text = tr("Last.fm: refused from this network");
            break;
        case LastfmRow::Link::signature_refused:
            text = tr("Last.fm: refused this program's signature");
            break;
        case LastfmRow::Link::proxy_login:
            text = tr("Last.fm: the proxy asks for a login");
            break;
        case LastfmRow::Link::unexpected_answer:
            text = fmt::format(fmt::runtime(tr("Last.fm: unexpected answer ({})")), row.detail);
            break;
    }
    return text + row_count(row.waiting, i18n::trn("{} play waiting", "{} plays waiting", row.waiting)) +
           row_count(row.refused, i18n::trn("{} play refused", "{} plays refused", row.refused));
}

void LastfmRowReporter::set_link_up(bool up) {
    std::lock_guard lock(mutex_);
    link_up_ = up;
    report_locked();
}

void LastfmRowReporter::set_session_key(bool held) {
    std::lock_guard lock(mutex_);
    session_key_ = held;
    report_locked();
}

void LastfmRowReporter::set_account(std::string username, bool can_sign_in) {
    std::lock_guard lock(mutex_);
    username_ = std::move(username);
    can_sign_in_ = can_sign_in;
    report_locked();
}

void LastfmRowReporter::set_waiting(std::size_t plays) {
    std::lock_guard lock(mutex_);
    waiting_ = plays;
    report_locked();
}

void LastfmRowReporter::set_refused(std::size_t plays) {
    std::lock_guard lock(mutex_);
    refused_ = plays;
    report_locked();
}

void LastfmRowReporter::set_problem(LastfmProblem problem, std::string detail) {
    std::lock_guard lock(mutex_);
    problem_ = problem;
    detail_ = std::move(detail);
    report_locked();
}

LastfmRow LastfmRowReporter::current() const {
    std::lock_guard lock(mutex_);
    return row_locked();
}

LastfmRow LastfmRowReporter::row_locked() const {
    LastfmRow row;
    if (problem_ == LastfmProblem::api_key_refused) {
        row.link = LastfmRow::Link::api_key_refused;
    } else if (problem_ == LastfmProblem::sign_in_again && !session_key_) {
        row.link = LastfmRow::Link::sign_in_again;
    } else if (link_up_ && session_key_) {
        row.link = LastfmRow::Link::connected;
    } else if (problem_ == LastfmProblem::network_refused) {
        row.link = LastfmRow::Link::network_refused;
    } else if (problem_ == LastfmProblem::signature_refused) {
        row.link = LastfmRow::Link::signature_refused;
    } else if (problem_ == LastfmProblem::proxy_login) {
        row.link = LastfmRow::Link::proxy_login;
    } else if (problem_ == LastfmProblem::unexpected_answer) {
        row.link = LastfmRow::Link::unexpected_answer;
        row.detail = detail_;
    } else if (session_key_ || can_sign_in_) {
        row.link = LastfmRow::Link::not_connected;
    } else {
        row.link = LastfmRow::Link::not_signed_in;
    }
    row.username = username_;
    row.waiting = waiting_;
    row.refused = refused_;
    row.session_key = session_key_;
    row.shown = shown_;
    return row;
}

void LastfmRowReporter::set_shown(bool shown) {
    std::lock_guard lock(mutex_);
    shown_ = shown;
    report_locked();
}

void LastfmRowReporter::report_locked() {
    LastfmRow row = row_locked();
    if (reported_ == row) return;
    reported_ = row;
    if (notify_) notify_(row);
}

}  // namespace wrenlet
