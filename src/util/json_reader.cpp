/*
 * Parses JSON text into a tree of Value nodes that carry their positions, then reads typed fields
 * out of that tree with errors that give line and column. parse() runs the library's event parser
 * over the text; DomBuilder assembles the tree from the events and takes each position from a
 * pointer the iterators advance. Callers then match a record's fields to slots with
 * record_fields() and hand each slot to an optional, required or fallback reader, which differ in
 * how they treat a missing field and a null. The slots point into the parsed Value, so it must
 * outlive them and stay unchanged.
 */
#include "util/json_reader.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>

namespace wrenlet::json {
namespace {

// Containers that may be open at once: open() refuses the 129th level. This also bounds the
// recursion when the nested tree is destroyed.
constexpr std::size_t max_depth = 128;

// Walks the text like a pointer and records how far the parser has read, so each parse event
// can be given a position.
class CountingIterator {
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    // All copies share `furthest`, so the position stays known however the parser copies or moves
    // its iterator.
    CountingIterator(const char* p, const char** furthest) : p_(p), furthest_(furthest) {}
    reference operator*() const { return *p_; }
    CountingIterator& operator++() {
        ++p_;
        *furthest_ = p_;
        return *this;
    }
    CountingIterator operator++(int) {
        auto copy = *this;
        ++*this;
        return copy;
    }
    bool operator==(const CountingIterator& other) const { return p_ == other.p_; }

private:
    const char* p_;
    const char** furthest_;
};

// Line and column of a byte offset. The parser only moves forward, so each query continues
// from the previous one instead of rescanning the text.
class PositionTracker {
public:
    explicit PositionTracker(std::string_view text) : text_(text) {}

    Position at(std::size_t offset) {
        offset = std::min(offset, text_.size());
        for (; scanned_ < offset; ++scanned_) {
            if (text_[scanned_] == '\n') {
                ++line_;
                line_start_ = scanned_ + 1;
            }
        }
        return Position{line_, offset - line_start_};
    }

private:
    std::string_view text_;
    std::size_t scanned_ = 0;
    std::size_t line_ = 1;
    std::size_t line_start_ = 0;
};

// Builds the tree from the inside out: an open container waits on `stack_` and moves into its
// parent when it ends. Each handler returns true to go on and false to stop the parse.
class DomBuilder : public nlohmann::json_sax<nlohmann::json> {
public:
    DomBuilder(std::string_view text, const char** furthest, Quoting quoting)
        : text_(text), furthest_(furthest), positions_(text), quote_numbers_(quoting == Quoting::numbers) {}

    bool null() override { return scalar(Value{}); }
    bool boolean(bool b) override {
        Value v;
        v.kind = Value::Kind::Bool;
        v.boolean = b;
        return scalar(std::move(v));
    }
    bool number_integer(number_integer_t n) override {
        Value v;
        v.kind = Value::Kind::Integer;
        v.integer = n;
        // Rebuilt from the parsed number, so `-0` is quoted as `0`; a float keeps its original
        // spelling.
        if (quote_numbers_) v.text = std::to_string(n);
        return scalar(std::move(v));
    }
    // The library sends integers without a minus sign here and negative ones to number_integer().
    // One too large for 64 bits arrives as a float.
    bool number_unsigned(number_unsigned_t n) override {
        Value v;
        v.kind = Value::Kind::Unsigned;
        v.unsigned_integer = n;
        if (quote_numbers_) v.text = std::to_string(n);
        return scalar(std::move(v));
    }
    bool number_float(number_float_t n, const string_t& raw) override {
        Value v;
        v.kind = Value::Kind::Float;
        v.number = n;
        if (quote_numbers_) v.text = raw;
        return scalar(std::move(v));
    }
    bool string(string_t& s) override {
        Value v;
        v.kind = Value::Kind::String;
        v.text = std::move(s);
        return scalar(std::move(v));
    }
    // The interface demands this handler, but JSON text has no binary values to raise it.
    bool binary(binary_t&) override { return scalar(Value{}); }
    bool start_object(std::size_t) override { return open(Value::Kind::Object); }
    // The key waits in its container's slot until the value is complete. In {"a":{"b":1}} the
    // inner object has its own slot for "b", so "a" is still there when the inner object closes.
    bool key(string_t& k) override {
        keys_.back() = std::move(k);
        key_positions_.back() = here();
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(Value::Kind::Array); }
    bool end_array() override { return close(); }
    bool parse_error(std::size_t, const std::string&,
                     const nlohmann::detail::exception& ex) override {
        std::string message = ex.what();
        // Drop the library's "[json.exception.parse_error.101] " tag; the rest is the reader's
        // own description with line and column.
        if (const auto close = message.find("] "); message.starts_with("[") && close != std::string::npos) {
            message.erase(0, close + 2);
        }
        // The library quotes the text it read last ("; last read: '…'"), which can be part of a
        // password; an error text keeps only where and what kind of fault it is.
        if (const auto quoted = message.find("; last read: "); quoted != std::string::npos) {
            // Erasing to the end also drops the "; expected …" note the library can put after the
            // quoted text.
            message.erase(quoted);
        }
        error_ = std::move(message);
        return false;
    }

    Result<Value> finish(bool ok) {
        // Both tests matter: for `1 2` the root is already set when the parser rejects the second
        // value. The fixed text serves a failure that left no message.
        if (!ok || !root_) return fail(error_.empty() ? "EOF while parsing a value" : error_);
        return std::move(*root_);
    }

private:
    // The position follows the last byte read, which for a number includes the byte that ended it:
    // in `[12,` the 12 is placed at column 4, the comma. A string ends at its closing quote.
    Position here() { return positions_.at(static_cast<std::size_t>(*furthest_ - text_.data())); }

    bool open(Value::Kind kind) {
        if (stack_.size() >= max_depth) {
            const Position p = here();
            // The library does not call parse_error() when a handler refuses an event, so the
            // message has to be set here for finish().
            error_ = fmt::format("recursion limit exceeded at line {} column {}", p.line, p.column);
            return false;
        }
        Value v;
        v.kind = kind;
        // The three stacks grow and shrink together, arrays included, so that back() on each
        // refers to the same container.
        stack_.push_back(std::move(v));
        keys_.emplace_back();
        key_positions_.emplace_back();
        return true;
    }

    bool close() {
        Value v = std::move(stack_.back());
        // Popped before attach(), which takes the top of the stack as the parent.
        stack_.pop_back();
        keys_.pop_back();
        key_positions_.pop_back();
        v.end = here();
        return attach(std::move(v));
    }

    bool scalar(Value v) {
        v.end = here();
        return attach(std::move(v));
    }

    bool attach(Value v) {
        if (stack_.empty()) {
            root_ = std::move(v);
        } else if (stack_.back().kind == Value::Kind::Array) {
            stack_.back().items.push_back(std::move(v));
        } else {
            v.key = key_positions_.back();
            // Repeated keys are all kept here; record_fields() is what rejects them. The moved-out
            // key slot is refilled by key() before the next member.
            stack_.back().members.emplace_back(std::move(keys_.back()), std::move(v));
        }
        return true;
    }

    std::string_view text_;
    const char** furthest_;
    PositionTracker positions_;
    std::vector<Value> stack_;
    std::vector<std::string> keys_;
    std::vector<Position> key_positions_;
    std::optional<Value> root_;
    std::string error_;
    bool quote_numbers_;
};

}  // namespace

Result<Value> parse(std::string_view text, Quoting quoting) {
    // Shared by the builder and both iterators through its address, so it must outlive them.
    // Starting at the text's first byte makes the initial offset 0.
    const char* furthest = text.data();
    DomBuilder builder(text, &furthest, quoting);
    CountingIterator first(text.data(), &furthest);
    CountingIterator last(text.data() + text.size(), &furthest);
    bool ok = false;
    try {
        ok = nlohmann::json::sax_parse(first, last, &builder);
    } catch (const std::exception& ex) {
        // Syntax errors come through parse_error(); this turns an exception, such as a failed
        // allocation, into the same kind of result.
        return fail(ex.what());
    }
    return builder.finish(ok);
}

std::string at(const Value& value) {
    return fmt::format(" at line {} column {}", value.end.line, value.end.column);
}

std::string describe(const Value& v) {
    switch (v.kind) {
        case Value::Kind::Null: return "null";
        case Value::Kind::Bool: return fmt::format("boolean `{}`", v.boolean);
        // A number read without its text (Quoting::none) is named by kind only.
        case Value::Kind::Integer:
        case Value::Kind::Unsigned: return v.text.empty() ? "integer" : fmt::format("integer `{}`", v.text);
        case Value::Kind::Float: return v.text.empty() ? "floating point" : fmt::format("floating point `{}`", v.text);
        // Never the text itself: a misplaced credential would end up in a log line or a box.
        case Value::Kind::String: return "string";
        case Value::Kind::Array: return "sequence";
        case Value::Kind::Object: return "map";
    }
    return "value";
}

std::string invalid_type(const Value& value, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}{}", describe(value), expected, at(value));
}

namespace {

// For a value of the right kind but out of range, such as 5000000000 for a u32; a wrong kind goes
// to invalid_type().
std::string invalid_value(const Value& value, std::string_view expected) {
    return fmt::format("invalid value: {}, expected {}{}", describe(value), expected, at(value));
}

}  // namespace

// Takes a record as an object, matched by name, or as an array, matched by position in the order
// of `names` and of exactly that length. For names id and name, `{"name":"x","z":1}` gives
// {nullptr, "x"}: unknown keys are ignored, and a null slot means the field is missing, unlike one
// pointing to a JSON null.
Result<std::vector<const Value*>> record_fields(const Value& value, std::string_view record_name,
                                                std::span<const std::string_view> names) {
    std::vector<const Value*> slots(names.size(), nullptr);
    if (value.kind == Value::Kind::Array) {
        if (value.items.size() != names.size()) {
            return fail(fmt::format("invalid length {}, expected struct {} with {} elements{}",
                                    value.items.size(), record_name, names.size(), at(value)));
        }
        for (std::size_t i = 0; i < names.size(); ++i) slots[i] = &value.items[i];
        return slots;
    }
    if (value.kind != Value::Kind::Object) {
        return fail(invalid_type(value, fmt::format("struct {}", record_name)));
    }
    for (const auto& [key, member] : value.members) {
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (key != names[i]) continue;
            // Only known names are checked, so an unknown key may repeat. The position is the end
            // of the second value.
            if (slots[i]) return fail(fmt::format("duplicate field `{}`{}", key, at(member)));
            slots[i] = &member;
        }
    }
    return slots;
}

std::string missing_field(const FieldContext& field) {
    // A missing field has no position of its own, so the end of the enclosing record is given.
    return fmt::format("missing field `{}`{}", field.name, at(field.record));
}

namespace {

// The optional readers treat a missing field and a JSON null alike. The required and fallback
// readers test only for nullptr, so a null there is a type error.
bool absent(const Value* v) { return v == nullptr || v->is_null(); }

Result<std::string> text_of(const Value& v) {
    if (v.kind != Value::Kind::String) return fail(invalid_type(v, "a string"));
    return v.text;
}

Result<bool> bool_of(const Value& v) {
    if (v.kind != Value::Kind::Bool) return fail(invalid_type(v, "a boolean"));
    return v.boolean;
}

Result<std::int64_t> i64_of(const Value& v) {
    if (v.kind == Value::Kind::Integer) return v.integer;
    if (v.kind == Value::Kind::Unsigned) {
        // Non-negative integers arrive unsigned, so the upper bound is checked before the cast:
        // 9223372036854775807 passes and 9223372036854775808 is refused. Floats are refused even
        // when whole, such as 1.0.
        if (v.unsigned_integer > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return fail(invalid_value(v, "i64"));
        }
        return static_cast<std::int64_t>(v.unsigned_integer);
    }
    return fail(invalid_type(v, "i64"));
}

}  // namespace

Result<std::optional<std::string>> optional_text(const Value* v) {
    if (absent(v)) return std::nullopt;
    auto text = text_of(*v);
    if (!text) return fail(text.error());
    return std::move(*text);
}

Result<std::optional<bool>> optional_bool(const Value* v) {
    if (absent(v)) return std::nullopt;
    auto b = bool_of(*v);
    if (!b) return fail(b.error());
    return *b;
}

Result<std::optional<std::uint32_t>> optional_u32(const Value* v) {
    if (absent(v)) return std::nullopt;
    // Checked before the cast, which would wrap: 4294967296 would become 0 and -1 would become
    // 4294967295.
    const auto in_range = [](auto n) { return n >= 0 && n <= 0xFFFF'FFFFLL; };
    if (v->kind == Value::Kind::Integer) {
        if (!in_range(v->integer)) return fail(invalid_value(*v, "u32"));
        return static_cast<std::uint32_t>(v->integer);
    }
    if (v->kind == Value::Kind::Unsigned) {
        if (v->unsigned_integer > 0xFFFF'FFFFULL) return fail(invalid_value(*v, "u32"));
        return static_cast<std::uint32_t>(v->unsigned_integer);
    }
    return fail(invalid_type(*v, "u32"));
}

Result<std::optional<std::int64_t>> optional_i64(const Value* v) {
    if (absent(v)) return std::nullopt;
    auto n = i64_of(*v);
    if (!n) return fail(n.error());
    return *n;
}

Result<std::optional<double>> optional_f64(const Value* v) {
    if (absent(v)) return std::nullopt;
    switch (v->kind) {
        case Value::Kind::Integer: return static_cast<double>(v->integer);
        // Integers are accepted as floating point, but above 2^53 they may round: 9007199254740993
        // becomes 9007199254740992.
        case Value::Kind::Unsigned: return static_cast<double>(v->unsigned_integer);
        case Value::Kind::Float: return v->number;
        default: return fail(invalid_type(*v, "f64"));
    }
}

Result<std::string> required_text(const Value* v, const FieldContext& field) {
    if (v == nullptr) return fail(missing_field(field));
    return text_of(*v);
}

Result<std::int64_t> required_i64(const Value* v, const FieldContext& field) {
    if (v == nullptr) return fail(missing_field(field));
    return i64_of(*v);
}

Result<std::uint32_t> required_u32(const Value* v, const FieldContext& field) {
    if (v == nullptr) return fail(missing_field(field));
    // optional_u32() returns an empty optional for null, which the double dereference below must
    // not meet. With null and nullptr both ruled out, a successful result holds a number.
    if (v->is_null()) return fail(invalid_type(*v, "u32"));
    auto n = optional_u32(v);
    if (!n) return fail(n.error());
    return **n;
}

// The fallback replaces a missing field only; a value of the wrong kind still fails instead of
// being silently replaced.
Result<std::string> text_or(const Value* v, std::string fallback) {
    if (v == nullptr) return fallback;
    return text_of(*v);
}

Result<bool> bool_or(const Value* v, bool fallback) {
    if (v == nullptr) return fallback;
    return bool_of(*v);
}

Result<std::int64_t> i64_or(const Value* v, std::int64_t fallback) {
    if (v == nullptr) return fallback;
    return i64_of(*v);
}

}  // namespace wrenlet::json
