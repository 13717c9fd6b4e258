// Markers: the way a Claude run marks parts of its answer for the system to
// act on. A marker is a type word in square brackets that begins a line (or
// follows the end of the previous marker), the content, and the same word
// closed with a slash:
//
//   Thanks, noted.
//   [REPLY]Got it: the build is green.[/REPLY]
//   [NOTIFY]
//   Your 3 pm alarm is the last one today.
//   [/NOTIFY]
//
// The type is any word of ASCII letters, digits and "_" (up to
// MAX_MARKER_TYPE_LEN), in the letter case written, so a word the reader
// does not know still comes out as a marker of that type. The content is the
// text between the two tags, trimmed of white space at both ends, and may
// span lines. An opening tag without its closing tag is no marker. Markers do
// not nest: the first closing tag of the same word ends one. Pure text work.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace common::markers {

/// The longest type word that counts.
inline constexpr std::size_t MAX_MARKER_TYPE_LEN = 32;

struct Marker {
  std::string type;
  std::string content;
  bool operator==(const Marker&) const = default;
};

/// The markers of `text` in the order in which they stand.
std::vector<Marker> parse_markers(std::string_view text);

}  // namespace common::markers
