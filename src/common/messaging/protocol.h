// The loopback frame: the unit a sender writes to a perch's listener on a
// fresh connection, one frame per connection, nothing ever sent back.
//
// Byte layout:
//
//   offset 0   length   4 bytes, unsigned, big-endian: payload byte count
//   offset 4   payload  `length` bytes of UTF-8, no terminator, no padding
//
// No magic number, version or checksum: the connection delimits the frame.
// A reader accepts a length up to MAX_FRAME_LEN and refuses a larger one
// before reading (or allocating for) a single payload byte.
//
// Payload text:
//
//   named sender:  "__REPLY_TO__:" + sender + "\n" + body + "\n"
//   anonymous:     body + "\n"
//
// The header line is the only structure: the sender runs from the prefix to
// the first line feed, and the body is carried byte for byte after it.
// Splitting sender from body is the consumer's job, not this module's.
//
// Stateless; the caller owns the stream.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/core/result.h"
#include "common/platform/socket.h"

namespace common::protocol {

/// The largest payload a frame may carry (16 MiB).
inline constexpr std::uint32_t MAX_FRAME_LEN = 16'777'216;

/// The first line of a named sender's payload starts with this.
inline constexpr std::string_view REPLY_TO_PREFIX = "__REPLY_TO__:";

/// The payload for `body` from `from`; an empty `from` gives the anonymous
/// form, which has no header line.
std::string format_payload(std::string_view from, std::string_view body);

/// Writes one frame carrying format_payload(from, body). A payload longer
/// than MAX_FRAME_LEN is refused with "Message too large: {} bytes" before a
/// byte is written, so the caller can store the message instead of sending a
/// frame every reader would drop. Otherwise the first write error is returned
/// unchanged; a reader that stops reading fails the write with "timed out"
/// once `deadline` has passed.
Status write_frame(
    socket::TcpStream& stream, std::string_view from, std::string_view body,
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());

/// Reads one frame and returns its payload, header line and closing line
/// feed included. Fails with "Message too large: {} bytes" for a length
/// above MAX_FRAME_LEN (no payload byte is read), with an invalid-UTF-8 error
/// for a payload that is not UTF-8, and with the read error when the stream
/// ends early, fails, or `deadline` passes first.
Result<std::string> read_frame(socket::TcpStream& stream,
                               std::chrono::steady_clock::time_point deadline);

}  // namespace common::protocol
