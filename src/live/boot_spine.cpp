#include "live/boot_spine.h"

#include <cstddef>
#include <cstdint>

#include "common/utf8.h"

namespace live::boot_spine {

namespace {

// Unicode White_Space, so that any blank a sender's tooling leaves around the
// id (a carriage return, a no-break space) is trimmed rather than read as
// part of it.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The code point of the well-formed sequence of `length` bytes at `s[i]`.
char32_t decode(std::string_view s, std::size_t i, std::size_t length) {
  const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(s[i + k]); };
  if (length == 1) return byte(0);
  char32_t c = byte(0) & (0xFF >> (length + 1));
  for (std::size_t k = 1; k < length; ++k) c = (c << 6) | (byte(k) & 0x3F);
  return c;
}

// `s` without white space at either end. A byte that starts no well-formed
// sequence counts as a character that is not white space.
std::string_view trim(std::string_view s) {
  std::size_t first = s.size();
  std::size_t end = 0;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t length = common::utf8::sequence_length(s, i);
    const std::size_t step = length == 0 ? 1 : length;
    if (length == 0 || !is_white_space(decode(s, i, length))) {
      if (first == s.size()) first = i;
      end = i + step;
    }
    i += step;
  }
  return first == s.size() ? std::string_view() : s.substr(first, end - first);
}

bool is_id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

}  // namespace

std::optional<std::string_view> extract_psyche_dead_id(std::string_view text) {
  const std::size_t at = text.find(PSYCHE_DEAD_MARKER);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(at + PSYCHE_DEAD_MARKER.size());
  rest = rest.substr(0, rest.find_first_of("<\n"));
  const std::string_view id = trim(rest);
  if (id.empty()) return std::nullopt;
  for (const char c : id) {
    if (!is_id_char(c)) return std::nullopt;
  }
  return id;
}

}  // namespace live::boot_spine
