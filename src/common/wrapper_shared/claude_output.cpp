/*
 * Takes the reply text, and whether the run failed, out of printed output whose form is not known
 * beforehand. Both functions first try the trimmed output as one JSON value and then go through it
 * line by line. parse_quietly turns unparsable text into a discarded value, which is no object, so
 * the member lookups find nothing in it. Plain text thus falls through the JSON steps and comes
 * back trimmed.
 */
#include "common/wrapper_shared/claude_output.h"

#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "common/text/unicode.h"

namespace common::claude_output {

namespace {

using nlohmann::json;

// One JSON value, or a discarded one when the text is not JSON (invalid
// UTF-8 included).
json parse_quietly(std::string_view text) {
  // The false argument already turns syntax errors into a discarded value; the catch gives other
  // exceptions of the library the same outcome.
  try {
    return json::parse(text, nullptr, false);
  } catch (const json::exception&) {
    return json(json::value_t::discarded);
  }
}

// The member `name` of an object; nothing for a missing member or a value
// that is no object.
const json* member(const json& value, const char* name) {
  if (!value.is_object()) return nullptr;
  const auto it = value.find(name);
  return it == value.end() ? nullptr : &*it;
}

std::optional<std::string> string_member(const json& value, const char* name) {
  if (!value.is_object()) return std::nullopt;
  const auto it = value.find(name);
  if (it == value.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

std::string extract_result_text(std::string_view stdout_text) {
  const std::string_view trimmed = unicode::trim_white_space(stdout_text);
  if (trimmed.empty()) return std::string();
  // An object without a string "result" goes on to the line loop, so a lone assistant line is
  // still read.
  if (auto result = string_member(parse_quietly(trimmed), "result")) return *result;

  bool saw_json = false;
  std::vector<std::string> texts;
  std::optional<std::string> last_result;
  for (std::size_t start = 0; start <= trimmed.size();) {
    std::size_t end = trimmed.find('\n', start);
    if (end == std::string_view::npos) end = trimmed.size();
    const std::string_view line = unicode::trim_white_space(trimmed.substr(start, end - start));
    start = end + 1;
    if (line.empty()) continue;
    const json value = parse_quietly(line);
    if (value.is_discarded()) continue;
    saw_json = true;
    if (string_member(value, "type") == std::optional<std::string>("assistant")) {
      const json* content = member(value, "message");
      if (content != nullptr) content = member(*content, "content");
      if (content != nullptr && content->is_array()) {
        for (const json& item : *content) {
          if (string_member(item, "type") != std::optional<std::string>("text")) continue;
          if (auto text = string_member(item, "text")) texts.push_back(*text);
        }
      }
    }
    // Each hit overwrites the one before, so the last string "result" remains.
    if (auto result = string_member(value, "result")) last_result = std::move(result);
  }
  if (saw_json) {
    // Assistant texts win over a result: texts "A" and "B" followed by a result "B" give A and B
    // on two lines, without a second B.
    if (!texts.empty()) {
      std::string joined;
      for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i > 0) joined.push_back('\n');
        joined.append(texts[i]);
      }
      return joined;
    }
    if (last_result) return *last_result;
  }
  // Valid JSON without a reply also gets here: the output 42 parses as a number, leaves texts and
  // last_result empty and is returned as "42".
  return std::string(trimmed);
}

bool reports_error(std::string_view stdout_text) {
  const auto is_error = [](const json& value) {
    if (!value.is_object()) return false;
    const auto it = value.find("is_error");
    return it != value.end() && it->is_boolean() && it->get<bool>();
  };
  const std::string_view text = unicode::trim_white_space(stdout_text);
  // An object printed over several lines can only be recognised here, since the loop below parses
  // each line alone.
  if (is_error(parse_quietly(text))) return true;
  // The streamed form ends with one "result" line that says how the run went.
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const json line = parse_quietly(unicode::trim_white_space(text.substr(start, end - start)));
    if (line.is_object() && line.value("type", "") == "result" && is_error(line)) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace common::claude_output
