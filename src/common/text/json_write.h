// Writing a JSON string without building a document. The hooks' output
// carries up to tens of kilobytes of context in one string, and the JSON
// library's serializer decodes it a byte at a time through a state machine:
// for a session start that was a third of all the instructions it ran.
//
// It is an accelerator, never the judge: the text it writes is byte for
// byte the one the library writes (compact, non-ASCII kept), and a text it
// does not take (not valid UTF-8) is left to the library, which replaces
// what is invalid.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

namespace common::json_write {

/// Appends `text` to `out` as a quoted JSON string, exactly as
/// nlohmann::json::dump(-1) writes it; false, with `out` unchanged, when
/// `text` is not valid UTF-8.
bool append_string(std::string& out, std::string_view text);

/// `value` as compact JSON, exactly as value.dump(-1, ' ', false,
/// error_handler_t::replace) writes it: its strings and keys through
/// append_string, the rest (numbers, booleans, null) through the library;
/// a value holding text that is not valid UTF-8 goes to the library whole.
std::string dump_compact(const nlohmann::ordered_json& value);

}  // namespace common::json_write
