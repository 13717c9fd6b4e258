// The EVENT-PART line: one piece of an EVENT envelope too long for one line
// of the poll stream. The poll's splitter writes parts (kiv/event_chunk.h)
// and the psyche wrapper joins them again (live/wrapper/part_join.h); both
// go through this one form:
//
//   <EVENT-PART seq="{n}/{count}" id="{group}" {attributes}>{chunk}</EVENT-PART>
//
// The blank and the attributes stand only on a part that carries the
// envelope's attributes (the first part of an envelope that has any). The
// open tag ends at its first ">": attribute values never hold a raw ">".
// Pure text work.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace common::event_part {

/// The line's opening up to the part number.
inline constexpr std::string_view PART_OPEN = "<EVENT-PART seq=\"";
/// Between the `seq` value and the group id.
inline constexpr std::string_view ID_ATTR = "\" id=\"";
/// The line's end.
inline constexpr std::string_view PART_CLOSE = "</EVENT-PART>";

/// One EVENT-PART line taken apart; the views point into the line.
struct Part {
  std::size_t seq = 0;
  std::size_t count = 0;
  std::string_view group;
  std::string_view attributes;  // empty when the part carries none
  std::string_view chunk;
};

/// Part `n` of `count` of group `group`, with `attributes` (none when
/// empty) and `chunk` as its body.
std::string part_line(std::size_t n, std::size_t count, std::string_view group,
                      std::string_view attributes, std::string_view chunk);

/// The parts of `line` when it has the form above with 1 <= n <= count and
/// a non-empty group id; nothing otherwise.
std::optional<Part> parse_part(std::string_view line);

}  // namespace common::event_part
