// A reader for the plain shape of the system's small records: one JSON
// object whose values are strings, unsigned integers, null or arrays of
// strings, with no escapes. Hooks read such a record on
// every run; the full JSON parser costs them tens of thousands of
// instructions and the page faults of touching its code, this one a few
// hundred and no DOM.
//
// It is an accelerator, never the judge: anything outside the plain shape,
// valid JSON or not, answers nothing, and the caller then reads the text with
// the full parser (common/text/json_read.h), which gives the answer and the
// error message. Whatever this reader accepts, the strict full parser reads
// to the same members.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

namespace common::flat_json {

/// A JSON null.
struct Null {
  bool operator==(const Null&) const = default;
};

/// A string (the bytes between its quotes, which hold no escape), an
/// unsigned integer, null, or an array of strings. Texts point into the
/// text that was read.
using Value = std::variant<std::string_view, std::uint64_t, Null, std::vector<std::string_view>>;

struct Member {
  std::string_view key;
  Value value;

  bool operator==(const Member&) const = default;
};

/// The members of the object `text` holds, in order; nothing unless `text`
/// is one JSON object (JSON white space around it allowed) whose keys are
/// all different and whose values are all of the plain shape: strings of
/// well-formed UTF-8 with no byte below 0x20 and no backslash, integers
/// written as digits
/// alone without a leading zero that fit 64 bits, null, and arrays of such
/// strings. A byte-order mark, true/false, a sign, fraction or exponent, or a
/// nested object answer nothing too.
std::optional<std::vector<Member>> read_object(std::string_view text);

/// The value of the member named `key`, or nullptr when there is none.
const Value* find(const std::vector<Member>& members, std::string_view key);

}  // namespace common::flat_json
