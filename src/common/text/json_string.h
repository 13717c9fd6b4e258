// JSON string literals written by hand, for outputs that are mostly one long
// text (a hook's context block): the document serializer spends tens of
// instructions on every byte to find UTF-8 errors, which valid text has none
// of.
#pragma once

#include <string>
#include <string_view>

namespace common::json_string {

/// Appends the JSON string literal of `text`, which must be valid UTF-8, to
/// `out`: quotes around it, `"` and `\` escaped, the control characters
/// written as \b \f \n \r \t or \u00xx, every other byte as it is. These are
/// the bytes the JSON library's serializer writes for the same string.
void append_quoted(std::string& out, std::string_view text);

}  // namespace common::json_string
