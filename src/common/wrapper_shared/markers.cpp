#include "common/wrapper_shared/markers.h"

#include "common/text/unicode.h"

namespace common::markers {

namespace {

bool is_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The type word of an opening tag "[WORD]" at `at`, or empty.
std::string_view opening_word(std::string_view text, std::size_t at) {
  if (at >= text.size() || text[at] != '[') return {};
  std::size_t end = at + 1;
  while (end < text.size() && is_word_char(text[end])) ++end;
  const std::size_t len = end - at - 1;
  if (len == 0 || len > MAX_MARKER_TYPE_LEN || end >= text.size() || text[end] != ']') return {};
  return text.substr(at + 1, len);
}

}  // namespace

std::vector<Marker> parse_markers(std::string_view text) {
  std::vector<Marker> markers;
  // Opening tags count only where a line begins (after blanks or tabs) or
  // where the previous marker ended.
  bool at_line_start = true;
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == '\n') {
      at_line_start = true;
      ++i;
      continue;
    }
    if (c == ' ' || c == '\t') {
      ++i;
      continue;
    }
    if (at_line_start) {
      if (const std::string_view word = opening_word(text, i); !word.empty()) {
        const std::size_t body = i + word.size() + 2;
        const std::string closing = "[/" + std::string(word) + "]";
        const std::size_t close = text.find(closing, body);
        if (close != std::string_view::npos) {
          markers.push_back(Marker{std::string(word), std::string(unicode::trim_white_space(
                                                          text.substr(body, close - body)))});
          i = close + closing.size();
          continue;  // still where a marker may begin
        }
      }
    }
    at_line_start = false;
    ++i;
  }
  return markers;
}

}  // namespace common::markers
