/*
 * Turns text into a form that stays on one EVENT line, and turns attribute values back. Both
 * escapes run the same byte-by-byte pass and differ only in the line feed, while the unescape
 * walks its input and asks escape_at at each ampersand whether a known escape starts there.
 * Escaping, decoding and the raw-control test all rest on is_raw_control, so a change to that
 * predicate moves all three together.
 */
#include "common/messaging/event_escape.h"

#include <array>
#include <optional>
#include <utility>

namespace common {

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";
constexpr std::string_view kControlLead = "&#x";

// Takes an unsigned char because a UTF-8 byte from 0x80 up may be negative as a plain char and
// would then pass for a control below 0x20.
bool is_raw_control(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7F; }

std::string escape(std::string_view text, bool line_breaks) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (ch) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        // Must come before the control test, which would also match a line feed: in an attribute
        // it falls through and becomes "&#x0A;".
        if (line_breaks && ch == '\n') {
          out += "<br>";
        } else if (is_raw_control(c)) {
          out += kControlLead;
          // High half first: 0x1B gives digits 1 and 11, so "&#x1B;".
          out += kHexDigits[c >> 4];
          out += kHexDigits[c & 0xF];
          out += ';';
        } else {
          out += ch;
        }
    }
  }
  return out;
}

std::optional<unsigned> hex_value(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
  if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
  return std::nullopt;
}

// The character of the escape at the start of `text` and its length, when
// `text` starts with one the escapes make.
std::optional<std::pair<char, std::size_t>> escape_at(std::string_view text) {
  static constexpr std::array<std::pair<std::string_view, char>, 4> kEntities = {
      {{"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&amp;", '&'}}};
  for (const auto& [entity, c] : kEntities) {
    if (text.starts_with(entity)) return std::pair{c, entity.size()};
  }
  constexpr std::size_t kLength = kControlLead.size() + 3;  // "&#x" HH ";"
  // The size test comes first, as it keeps the index of the semicolon (5, with a length of 6) in
  // range.
  if (text.size() < kLength || !text.starts_with(kControlLead) || text[kLength - 1] != ';') {
    return std::nullopt;
  }
  const auto high = hex_value(text[kControlLead.size()]);
  const auto low = hex_value(text[kControlLead.size() + 1]);
  if (!high || !low) return std::nullopt;
  const auto c = static_cast<unsigned char>(*high << 4 | *low);
  // Only what escape() would have written is decoded: "&#x41;" is well formed but names "A", so it
  // stays as text.
  if (!is_raw_control(c)) return std::nullopt;
  return std::pair{static_cast<char>(c), kLength};
}

}  // namespace

std::string event_attr_escape(std::string_view text) { return escape(text, false); }

std::string event_body_escape(std::string_view text) { return escape(text, true); }

std::string event_attr_unescape(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size();) {
    if (value[i] == '&') {
      if (const auto found = escape_at(value.substr(i))) {
        out.push_back(found->first);
        i += found->second;
        continue;
      }
    }
    out.push_back(value[i++]);
  }
  return out;
}

bool has_raw_control(std::string_view text) {
  for (const char c : text) {
    if (is_raw_control(static_cast<unsigned char>(c))) return true;
  }
  return false;
}

}  // namespace common
