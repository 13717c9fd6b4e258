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

#include <string>
#include <string_view>

namespace common::json_write {

/// Appends `text` to `out` as a quoted JSON string, exactly as
/// nlohmann::json::dump(-1) writes it; false, with `out` unchanged, when
/// `text` is not valid UTF-8.
bool append_string(std::string& out, std::string_view text);

}  // namespace common::json_write
