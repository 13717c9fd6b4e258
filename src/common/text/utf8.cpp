/*
 * Walks byte strings as UTF-8, one character at a time. Apart from the line and boundary cuts,
 * which look at single bytes, everything here rests on the length check: a non-zero length lets
 * the caller decode or copy that many bytes, and zero marks a broken spot that each caller handles
 * its own way. The functions share no state, and the views they return point into the caller's
 * text, which must outlive them.
 */
#include "common/text/utf8.h"

#include <array>

#include "common/core/hook_road.h"

namespace common::utf8 {

namespace {

/// The code point of the well-formed sequence of `len` bytes at `s[i]`.
char32_t decode(std::string_view s, std::size_t i, std::size_t len) {
  // Indexed by sequence length, each mask drops the lead byte's length bits. E2 80 A8 has length
  // 3: 0xE2 & 0x0F is 2, and two steps of six bits give 0x2028.
  static constexpr std::array<unsigned char, 5> kLeadMask = {0, 0x7F, 0x1F, 0x0F, 0x07};
  char32_t cp = static_cast<unsigned char>(s[i]) & kLeadMask[len];
  for (std::size_t k = 1; k < len; ++k)
    cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return cp;
}

bool is_white(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

/// Length of the white-space character at `s[i]`, or 0 when there is none.
std::size_t white_at(std::string_view s, std::size_t i) {
  const std::size_t len = sequence_length(s, i);
  // The length is tested first because decoding assumes a well-formed sequence.
  return len != 0 && is_white(decode(s, i, len)) ? len : 0;
}

/// Start of the character that ends just before `end`: the last lead byte
/// before it (a run of continuation bytes alone counts byte by byte).
std::size_t previous_start(std::string_view s, std::size_t end) {
  // Needs `end` > 0, or the subtraction wraps around.
  std::size_t i = end - 1;
  // Three steps back are enough, as a sequence has at most four bytes.
  for (std::size_t back = 0; back < 3 && i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80;
       ++back) {
    --i;
  }
  // The sequence must reach exactly to `end`. In C2 A0 80 the walk stops at C2, whose length 2 is
  // not 3, so the final 80 stands alone.
  return sequence_length(s, i) == end - i ? i : end - 1;
}

}  // namespace

KIV_HOOK_ROAD std::size_t sequence_length(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const std::size_t n = s.size();
  // Read without a bounds check, so `i` must be less than the size.
  const unsigned c = b(i);
  if (c < 0x80) return 1;
  auto cont = [&](std::size_t k) { return k < n && (b(k) & 0xC0) == 0x80; };
  // C0 and C1 could only start overlong forms, so they fall through to 0.
  if (c >= 0xC2 && c <= 0xDF) return cont(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (i + 1 >= n) return 0;
    const unsigned c1 = b(i + 1);
    if (c == 0xE0 && c1 < 0xA0) return 0;  // overlong
    if (c == 0xED && c1 > 0x9F) return 0;  // surrogate
    return cont(i + 1) && cont(i + 2) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (i + 1 >= n) return 0;
    const unsigned c1 = b(i + 1);
    if (c == 0xF0 && c1 < 0x90) return 0;  // overlong
    if (c == 0xF4 && c1 > 0x8F) return 0;  // above U+10FFFF
    return cont(i + 1) && cont(i + 2) && cont(i + 3) ? 4 : 0;
  }
  return 0;
}

KIV_HOOK_ROAD bool is_valid(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t len = sequence_length(s, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string to_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t len = sequence_length(s, i);
    if (len == 0) {
      // One mark replaces a whole broken run: 61 E2 82 62 becomes "a", U+FFFD, "b".
      out += "\xEF\xBF\xBD";
      // Skip the lead byte and any continuation bytes of the broken sequence.
      ++i;
      while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
      continue;
    }
    out.append(s.substr(i, len));
    i += len;
  }
  return out;
}

std::size_t floor_boundary(std::string_view s, std::size_t limit) {
  if (limit >= s.size()) return s.size();
  // `s[n]` is the first byte left out. With 61 C3 A9 and limit 2 it is A9, a continuation byte, so
  // the cut moves back to 1.
  std::size_t n = limit;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return n;
}

std::string_view first_line(std::string_view text) {
  const std::size_t lf = text.find('\n');
  if (lf == std::string_view::npos) return text;
  std::string_view line = text.substr(0, lf);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

std::string_view trim_white_space_end(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    const std::size_t start = previous_start(text, end);
    // A broken byte has white length 0, which never equals the step, so trimming stops there.
    if (white_at(text, start) != end - start) break;
    end = start;
  }
  return text.substr(0, end);
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t len = white_at(text, i);
    if (len == 0) break;
    i += len;
  }
  return trim_white_space_end(text.substr(i));
}

std::size_t scalar_count(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++count) {
    const std::size_t len = sequence_length(text, i);
    if (len != 0) {
      i += len;
      continue;
    }
    // As to_lossy: the lead byte and the continuation bytes after it.
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return count;
}

std::string_view prefix_scalars(std::string_view valid, std::size_t count) {
  std::size_t i = 0;
  for (std::size_t n = 0; n < count && i < valid.size(); ++n) {
    const std::size_t len = sequence_length(valid, i);
    // Stepping one byte on broken input keeps the loop moving; counts agree with scalar_count only
    // for valid text.
    i += len == 0 ? 1 : len;
  }
  return valid.substr(0, i);
}

}  // namespace common::utf8
