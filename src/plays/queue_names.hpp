#pragma once

#include <cstdint>
#include <string>

namespace wrenlet {

// How one target's queue is named in the plays database, in the log and to the user (and the
// files an earlier version kept it in).
struct QueueNames {
    std::string id;            // "lastfm": the target's name in the plays database
    std::string stem;          // "pending_scrobbles": an earlier version kept the queue in {stem}.json
    std::string refused_stem;  // "refused_scrobbles": plays the target refused, kept aside
    std::string log_tag;       // "[PENDING_SCROBBLES]"
    std::string target;        // "Last.fm": whom the plays wait for, in notices
    std::string items;         // "scrobbles": what the log calls the plays it sent
    // How old a play the target still takes (Last.fm: 14 days); 0: any age.
    std::int64_t max_age_seconds = 0;

    std::string file_name() const { return stem + ".json"; }
    std::string refused_file_name() const { return refused_stem + ".json"; }
    // "pending scrobbles", "refused scrobbles": how error texts name the files.
    std::string what() const { return spaced(stem); }
    std::string refused_what() const { return spaced(refused_stem); }

    static QueueNames lastfm() {
        return {"lastfm", "pending_scrobbles", "refused_scrobbles", "[PENDING_SCROBBLES]", "Last.fm", "scrobbles",
                14 * 24 * 60 * 60};
    }
    static QueueNames listenbrainz() {
        return {"listenbrainz", "pending_listens", "refused_listens", "[PENDING_LISTENS]", "ListenBrainz", "listens", 0};
    }

  private:
    static std::string spaced(std::string name) {
        for (char& c : name) {
            if (c == '_') c = ' ';
        }
        return name;
    }
};

}  // namespace wrenlet
