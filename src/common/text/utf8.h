// UTF-8 checks and lossy decoding. Paths, environment values and child output
// are bytes on this platform; the system treats them as text only when they
// are valid UTF-8, or replaces the invalid sequences where it must show them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace common::utf8 {

/// True when `bytes` is well-formed UTF-8 (no overlongs, surrogates or
/// values above U+10FFFF).
bool is_valid(std::string_view bytes);

/// `bytes` with every invalid sequence replaced by U+FFFD.
std::string to_lossy(std::string_view bytes);

/// Length of the well-formed sequence starting at `bytes[i]`, or 0 when the
/// bytes there do not start one.
std::size_t sequence_length(std::string_view bytes, std::size_t i);

/// The largest n <= limit such that `bytes.substr(0, n)` does not end inside
/// a UTF-8 sequence (assumes `bytes` is valid UTF-8).
std::size_t floor_boundary(std::string_view bytes, std::size_t limit);

// Trimming and counting for texts shown to people (subjects, excerpts, git's
// answers). White space is the Unicode White_Space property (ASCII blanks
// and line ends, U+0085, U+00A0, U+2000..U+200A, U+3000 and the rest), so
// every trim of the system removes the same characters. Bytes that are not
// UTF-8 are never white space.

/// The text up to the first line feed (all of `text` without one), without
/// a carriage return right before that line feed.
std::string_view first_line(std::string_view text);

/// `text` without white space at either end.
std::string_view trim_white_space(std::string_view text);

/// `text` without white space at its end.
std::string_view trim_white_space_end(std::string_view text);

/// The number of Unicode scalar values in `text`; an invalid sequence counts
/// as the one U+FFFD that to_lossy puts in its place.
std::size_t scalar_count(std::string_view text);

/// The bytes of the first `count` scalar values of `valid` (valid UTF-8);
/// all of it when it has no more.
std::string_view prefix_scalars(std::string_view valid, std::size_t count);

}  // namespace common::utf8
