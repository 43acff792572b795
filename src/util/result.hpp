#pragma once

#include <expected>
#include <string>

namespace wrenlet {

// Every operation that can fail returns its value or the exact, human-readable error text
// that callers log, answer or show unchanged.
template <class T>
using Result = std::expected<T, std::string>;

inline std::unexpected<std::string> fail(std::string text) {
    return std::unexpected<std::string>(std::move(text));
}

}  // namespace wrenlet

// Assigns the value of a Result expression to `target`, or returns its error text from the
// enclosing function. Keeps long chains of field reads flat.
#define WRENLET_TRY_ASSIGN(target, expr)                    \
    do {                                                    \
        auto wrenlet_read_ = (expr);                        \
        if (!wrenlet_read_) return ::wrenlet::fail(wrenlet_read_.error()); \
        target = std::move(*wrenlet_read_);                 \
    } while (false)
