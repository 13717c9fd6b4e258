/*
 * Writes and reads the one-line form of an envelope piece. Writing is plain concatenation; reading
 * strips the line from the front, field by field, with the closing tag checked first and measured
 * from the end. Both sides use the same three constants, so a change to one of them changes writer
 * and reader alike.
 */
#include "common/messaging/event_part.h"

#include <charconv>

namespace common::event_part {

namespace {

// The whole text must be digits: from_chars accepts no sign or leading blank, reports overflow,
// and leaves `ptr` short of `end` when other characters follow.
std::optional<std::size_t> parse_number(std::string_view text) {
  std::size_t value = 0;
  const auto* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end || text.empty()) return std::nullopt;
  return value;
}

}  // namespace

// Arguments go in unescaped and unchecked, so a quote in `group` or a ">" in `attributes` would
// make parse_part split the line elsewhere.
std::string part_line(std::size_t n, std::size_t count, std::string_view group,
                      std::string_view attributes, std::string_view chunk) {
  std::string line(PART_OPEN);
  line += std::to_string(n);
  line += '/';
  line += std::to_string(count);
  line += ID_ATTR;
  line += group;
  line += '"';
  if (!attributes.empty()) {
    line += ' ';
    line += attributes;
  }
  line += '>';
  line += chunk;
  line += PART_CLOSE;
  return line;
}

std::optional<Part> parse_part(std::string_view line) {
  if (!line.starts_with(PART_OPEN) || !line.ends_with(PART_CLOSE)) return std::nullopt;
  std::string_view rest = line.substr(PART_OPEN.size());
  const auto quote = rest.find('"');
  if (quote == std::string_view::npos) return std::nullopt;
  const std::string_view seq = rest.substr(0, quote);
  const auto slash = seq.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  Part part;
  const auto n = parse_number(seq.substr(0, slash));
  const auto count = parse_number(seq.substr(slash + 1));
  if (!n || !count || *n == 0 || *n > *count) return std::nullopt;
  part.seq = *n;
  part.count = *count;

  // Keeps the quote that ends `seq`, because ID_ATTR begins with it.
  rest = rest.substr(quote);
  if (!rest.starts_with(ID_ATTR)) return std::nullopt;
  rest = rest.substr(ID_ATTR.size());
  const auto id_end = rest.find('"');
  if (id_end == std::string_view::npos || id_end == 0) return std::nullopt;
  part.group = rest.substr(0, id_end);
  rest = rest.substr(id_end + 1);

  const auto tag_end = rest.find('>');
  if (tag_end == std::string_view::npos) return std::nullopt;
  const std::string_view tail = rest.substr(0, tag_end);
  if (!tail.empty()) {
    if (tail.front() != ' ') return std::nullopt;
    part.attributes = tail.substr(1);
  }
  // When the open tag has no ">" of its own, the one found is the last byte of PART_CLOSE; without
  // this test the length below would wrap around.
  if (rest.size() < tag_end + 1 + PART_CLOSE.size()) return std::nullopt;
  part.chunk = rest.substr(tag_end + 1, rest.size() - tag_end - 1 - PART_CLOSE.size());
  return part;
}

}  // namespace common::event_part
