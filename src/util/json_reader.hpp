#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.hpp"

// A strict JSON reader for the records this program accepts: it keeps every member of an
// object in order (so a key given twice can be refused), keeps integers apart from fractions,
// and knows where each value ended so error texts can name a line and column.
namespace wrenlet::json {

struct Position {
    std::size_t line = 1;
    std::size_t column = 0;
};

struct Value {
    enum class Kind { Null, Bool, Integer, Unsigned, Float, String, Array, Object };

    Kind kind = Kind::Null;
    bool boolean = false;
    std::int64_t integer = 0;
    std::uint64_t unsigned_integer = 0;
    double number = 0.0;
    std::string text;  // a string's content, or a number's text as written (when quoted)
    std::vector<Value> items;
    std::vector<std::pair<std::string, Value>> members;
    Position end;  // position just after the value (a number's end is known one character on)
    Position key;  // for a member of an object: just after its key, on the line a person looks at

    bool is_null() const { return kind == Kind::Null; }
};

// Whether error texts may quote the numbers they refuse. Strings are never quoted; files that
// hold secrets are read with `none`, so a secret stored as a number never reaches a log line or
// a message box either.
enum class Quoting { numbers, none };

// Parses one JSON value followed only by white space. Invalid UTF-8, syntax errors, trailing
// characters and nesting deeper than 128 levels are refused with the reader's description.
Result<Value> parse(std::string_view text, Quoting quoting = Quoting::numbers);

// " at line L column C" for the end of a value, the suffix every mapping error carries.
std::string at(const Value& value);

// How a value appears in a type error, for example "floating point `1.5`" or "null".
std::string describe(const Value& value);

// "invalid type: {describe}, expected {expected} at line L column C".
std::string invalid_type(const Value& value, std::string_view expected);

// The members of a record, one slot per field name in declaration order (nullptr where the
// field is absent). An object is read by key: unknown keys are skipped and a known key given
// twice is refused. An array is read by position and must hold exactly one value per field.
Result<std::vector<const Value*>> record_fields(const Value& value, std::string_view record_name,
                                                std::span<const std::string_view> field_names);

// Field readers. `Optional` readers take a missing field or null as absent; the `required`
// ones refuse both with "missing field `name`" (null is a type error, as any other mismatch).
struct FieldContext {
    const Value& record;  // for the position of a missing field
    std::string_view name;
};

Result<std::optional<std::string>> optional_text(const Value* v);
Result<std::optional<bool>> optional_bool(const Value* v);
Result<std::optional<std::uint32_t>> optional_u32(const Value* v);
Result<std::optional<std::int64_t>> optional_i64(const Value* v);
Result<std::optional<double>> optional_f64(const Value* v);

Result<std::string> required_text(const Value* v, const FieldContext& field);
Result<std::int64_t> required_i64(const Value* v, const FieldContext& field);
Result<std::uint32_t> required_u32(const Value* v, const FieldContext& field);

// Fields with a default: a missing field takes the default, but null is a type error.
Result<std::string> text_or(const Value* v, std::string fallback);
Result<bool> bool_or(const Value* v, bool fallback);
Result<std::int64_t> i64_or(const Value* v, std::int64_t fallback);

std::string missing_field(const FieldContext& field);

}  // namespace wrenlet::json
