/*
 * Writes compact JSON by recursion, with keys and string values going through append_string and
 * other scalars through the library's own dump. append_string refuses text that is not UTF-8, and
 * that refusal travels up through append_value to dump_compact, which then hands the whole value
 * to the library.
 */
#include "common/text/json_write.h"

#include <nlohmann/json.hpp>

#include "common/core/hook_road.h"
#include "common/text/utf8.h"

namespace common::json_write {

namespace {

// The escape the library writes for byte `c`, or nothing when it writes the
// byte as it is.
std::string_view escape_of(unsigned char c, char (&scratch)[7]) {
  switch (c) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '\b':
      return "\\b";
    case '\t':
      return "\\t";
    case '\n':
      return "\\n";
    case '\f':
      return "\\f";
    case '\r':
      return "\\r";
    default:
      break;
  }
  if (c >= 0x20) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  scratch[0] = '\\';
  scratch[1] = 'u';
  scratch[2] = '0';
  scratch[3] = '0';
  scratch[4] = kHex[c >> 4];
  scratch[5] = kHex[c & 0xF];
  // The view points into the caller's buffer, so it must be appended before the next call
  // overwrites it.
  return {scratch, 6};
}

// Appends `value`; false, with `out` part-written, at the first text that
// is not valid UTF-8.
KIV_HOOK_ROAD bool append_value(std::string& out, const nlohmann::ordered_json& value) {
  using Type = nlohmann::ordered_json::value_t;
  switch (value.type()) {
    case Type::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, member] : value.items()) {
        if (!first) out += ',';
        first = false;
        if (!append_string(out, key)) return false;
        out += ':';
        if (!append_value(out, member)) return false;
      }
      out += '}';
      return true;
    }
    case Type::array: {
      out += '[';
      bool first = true;
      for (const auto& item : value) {
        if (!first) out += ',';
        first = false;
        if (!append_value(out, item)) return false;
      }
      out += ']';
      return true;
    }
    case Type::string:
      return append_string(out, value.get_ref<const std::string&>());
    default:
      // What lands here holds no text, so dump's default of throwing on invalid UTF-8 does not
      // come into play.
      out += value.dump();
      return true;
  }
}

}  // namespace

KIV_HOOK_ROAD std::string dump_compact(const nlohmann::ordered_json& value) {
  std::string out;
  if (append_value(out, value)) return out;
  // Starts over from the whole value; the part-written text is discarded.
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

KIV_HOOK_ROAD bool append_string(std::string& out, std::string_view text) {
  // Checking before the first append is what leaves the output unchanged on failure.
  if (!utf8::is_valid(text)) return false;
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  char scratch[7];
  std::size_t run = 0;  // the start of the bytes not yet appended
  for (std::size_t i = 0; i < text.size(); ++i) {
    const std::string_view escape = escape_of(static_cast<unsigned char>(text[i]), scratch);
    if (escape.empty()) continue;
    // For a, line feed, b: at index 1 this appends the a, the escape follows, and run becomes 2;
    // the append after the loop adds the b.
    out.append(text, run, i - run);
    out += escape;
    run = i + 1;
  }
  out.append(text, run, text.size() - run);
  out += '"';
  return true;
}

}  // namespace common::json_write
