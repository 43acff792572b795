#pragma once

#include <string>

namespace wrenlet {

// How one target's queue is named on disk, in the log and to the user. Each target keeps its
// own files beside config.json, in the same format.
struct QueueNames {
    std::string stem;          // "pending_scrobbles": the queue is {stem}.json
    std::string refused_stem;  // "refused_scrobbles": plays the target refused, kept aside
    std::string log_tag;       // "[PENDING_SCROBBLES]"
    std::string target;        // "Last.fm": whom the plays wait for, in notices
    std::string items;         // "scrobbles": what the log calls the plays it sent

    std::string file_name() const { return stem + ".json"; }
    std::string refused_file_name() const { return refused_stem + ".json"; }
    // "pending scrobbles", "refused scrobbles": how error texts name the files.
    std::string what() const { return spaced(stem); }
    std::string refused_what() const { return spaced(refused_stem); }

    static QueueNames lastfm() {
        return {"pending_scrobbles", "refused_scrobbles", "[PENDING_SCROBBLES]", "Last.fm", "scrobbles"};
    }
    static QueueNames listenbrainz() {
        return {"pending_listens", "refused_listens", "[PENDING_LISTENS]", "ListenBrainz", "listens"};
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
