/*
 * Both functions run the nlohmann parser with exceptions turned off, so malformed text comes back
 * as a discarded value and leaves here as nothing. The strict one also passes a callback that
 * watches keys while the parse runs.
 */
#include "common/text/json_read.h"

#include <set>
#include <string>
#include <vector>

namespace common::json_read {

using nlohmann::ordered_json;

std::optional<ordered_json> parse_strict(std::string_view text) {
  // One key set for each object still open, innermost last: {"a":{"a":1}} passes, while
  // {"a":1,"a":2} sets the flag.
  std::vector<std::set<std::string>> open_objects;
  bool duplicate = false;
  auto watch = [&](int, ordered_json::parse_event_t event, ordered_json& parsed) {
    switch (event) {
      case ordered_json::parse_event_t::object_start:
        open_objects.emplace_back();
        break;
      case ordered_json::parse_event_t::key:
        if (!open_objects.back().insert(parsed.get<std::string>()).second) duplicate = true;
        break;
      case ordered_json::parse_event_t::object_end:
        open_objects.pop_back();
        break;
      default:
        break;
    }
    return true;
  };
  ordered_json doc = ordered_json::parse(text.begin(), text.end(), watch, false);
  if (doc.is_discarded() || duplicate) return std::nullopt;
  return doc;
}

std::optional<ordered_json> parse_lenient(std::string_view text) {
  ordered_json doc = ordered_json::parse(text.begin(), text.end(), nullptr, false);
  if (doc.is_discarded()) return std::nullopt;
  return doc;
}

}  // namespace common::json_read
