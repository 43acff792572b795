#pragma once

#include "plays/pending_store.hpp"

namespace wrenlet::testing {

// Store operations that cannot write the pending file while `failing` is set: a full disk.
struct FullDiskOps : PendingFileOps {
    bool failing = false;
    Result<void> write_all(fs::WritableFile& file, std::string_view bytes) override {
        if (failing) return fail("No space left on device (os error 28)");
        return PendingFileOps::write_all(file, bytes);
    }
};

}  // namespace wrenlet::testing
