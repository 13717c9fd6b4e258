// Splitting of long EVENT lines. A reader of the poll stream takes one line at
// a time, so an envelope longer than EVENT_LINE_THRESHOLD bytes is printed as
// a group of EVENT-PART lines that carry its attributes once and its body in
// order, in the part form of common/messaging/event_part.h:
//
//   first part (envelope with attributes):
//     <EVENT-PART seq="{n}/{count}" id="{group}" {attributes}>{chunk}</EVENT-PART>
//   every other part (and the first of an envelope without attributes):
//     <EVENT-PART seq="{n}/{count}" id="{group}">{chunk}</EVENT-PART>
//
// Parts are numbered from 1; the group id is eight lowercase hex digits shared
// by every part of one envelope. Chunks are byte slices of the envelope body
// as it stands (already escaped), cut only on UTF-8 character boundaries;
// joining the chunks in part order gives the body back byte for byte. A cut
// may fall inside an escape such as "&amp;" or "<br>".
//
// Lines that cannot be split (not an EVENT envelope, too little room left by
// the attributes) are returned whole, even when longer than the threshold.
//
// Stateless apart from the wall clock read for the group id; two envelopes
// chunked within the same clock tick can share a group id.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::poll {

/// Byte length above which a printed line is split into parts.
inline constexpr std::size_t EVENT_LINE_THRESHOLD = 400;
/// Bytes kept on every later part for its tag, `seq`, `id` and closing tag
/// (47 fixed bytes and eight digits for part number and count together).
inline constexpr std::size_t PART_OVERHEAD = 55;
/// Bytes added to the attribute length on the first part (48 fixed bytes and
/// the same eight digits).
inline constexpr std::size_t FIRST_PART_OVERHEAD = 56;
/// Below this body budget on either kind of part the line is not split.
inline constexpr std::size_t MIN_CHUNK_BUDGET = 32;

/// An EVENT envelope taken apart: the attribute text of its open tag
/// (trimmed, still escaped) and its body.
struct SplitEnvelope {
  std::string attributes;
  std::string body;
};

/// The attribute text and body of `envelope` when it is "<EVENT", optional
/// attributes after a blank, ">", a body and "</EVENT>" at the very end;
/// nothing otherwise.
std::optional<SplitEnvelope> split_typed_envelope(std::string_view envelope);

/// The group id for a wall-clock reading in nanoseconds since the Unix epoch:
/// the reading times 0x9E3779B97F4A7C15 (wrapping in 64 bits), low 32 bits,
/// as eight lowercase hex digits.
std::string group_id_from_nanos(std::uint64_t nanos);

/// group_id_from_nanos of the wall clock now (0 before the Unix epoch).
std::string part_group_id();

/// `line` alone when it is at most `threshold` bytes long or cannot be split;
/// otherwise its EVENT-PART lines in order. Never empty.
std::vector<std::string> chunk_if_oversized(std::string_view line, std::size_t threshold);

}  // namespace kiv::poll
