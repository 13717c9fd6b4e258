// Strict JSON reading for the system's own files and for hook input:
// malformed text and an object key given twice are both failures (the JSON
// library on its own keeps the last of two duplicate keys without a word).
#pragma once

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace common::json_read {

/// The parsed document with its key order kept, or nothing when `text` is
/// not one JSON value or any object in it names a key twice.
std::optional<nlohmann::ordered_json> parse_strict(std::string_view text);

/// The parsed document, or nothing when `text` is not one JSON value.
/// Duplicate keys are allowed (the last one wins).
std::optional<nlohmann::ordered_json> parse_lenient(std::string_view text);

}  // namespace common::json_read
