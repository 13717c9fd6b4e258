// JSON string literals written by hand, for outputs that are mostly one long
// text (a hook's context block): the document serializer spends tens of
// instructions on every byte to find UTF-8 errors, which valid text has none
// of.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace common::json_string {

/// Appends the JSON string literal of `text`, which must be valid UTF-8, to
/// `out`: quotes around it, `"` and `\` escaped, the control characters
/// written as \b \f \n \r \t or \u00xx, every other byte as it is. These are
/// the bytes the JSON library's serializer writes for the same string.
void append_quoted(std::string& out, std::string_view text);

/// `doc` as `doc.dump(-1, ' ', false, error_handler_t::replace)` writes it,
/// byte for byte: compact, UTF-8 kept as it is, what is not UTF-8 replaced.
/// Strings are written by append_quoted; a document holding anything else
/// than objects, arrays, UTF-8 strings, integers, booleans and null is left
/// to the serializer whole.
std::string dump_compact(const nlohmann::ordered_json& doc);

}  // namespace common::json_string
