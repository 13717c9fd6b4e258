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

}  // namespace common::utf8
