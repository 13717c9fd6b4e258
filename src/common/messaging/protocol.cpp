/*
 * Builds a message's payload text and moves it over a stream as one length-prefixed frame. Writing
 * formats the payload first, so the size limit and the length prefix both cover the header line
 * and line feeds, not just the body. Reading checks the length, then the bytes, then the encoding,
 * and stops at the first failure.
 */
#include "common/messaging/protocol.h"

#include <fmt/format.h>

#include "common/text/utf8.h"

namespace common::protocol {

namespace {

std::string too_large(std::uint64_t length) {
  return fmt::format("Message too large: {} bytes", length);
}

/// Index of the first byte that does not start a well-formed sequence.
std::size_t first_invalid(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::size_t len = utf8::sequence_length(bytes, i);
    // A length of 0 marks an ill-formed sequence; without this break the loop would never advance.
    if (len == 0) break;
    i += len;
  }
  return i;
}

}  // namespace

std::string format_payload(std::string_view from, std::string_view body) {
  std::string payload;
  if (!from.empty()) {
    // The 2 covers both line feeds: sender "ab" and body "hi" give 13 + 2 + 2 + 2 = 19 bytes.
    payload.reserve(REPLY_TO_PREFIX.size() + from.size() + body.size() + 2);
    payload.append(REPLY_TO_PREFIX).append(from).push_back('\n');
  } else {
    payload.reserve(body.size() + 1);
  }
  payload.append(body).push_back('\n');
  return payload;
}

Status write_frame(socket::TcpStream& stream, std::string_view from, std::string_view body,
                   std::chrono::steady_clock::time_point deadline) {
  const std::string payload = format_payload(from, body);
  // Checked before the cast below, so the 32-bit length cannot truncate.
  if (payload.size() > MAX_FRAME_LEN) return Status::failure(too_large(payload.size()));
  const auto n = static_cast<std::uint32_t>(payload.size());
  // Length and payload leave in one write, so the small header never waits
  // on its own segment for the peer's acknowledgement.
  std::string frame;
  frame.reserve(4 + payload.size());
  // Most significant byte first: a payload of 300 bytes gives 00 00 01 2C.
  frame.push_back(static_cast<char>((n >> 24) & 0xFF));
  frame.push_back(static_cast<char>((n >> 16) & 0xFF));
  frame.push_back(static_cast<char>((n >> 8) & 0xFF));
  frame.push_back(static_cast<char>(n & 0xFF));
  frame.append(payload);
  return stream.write_all(frame, deadline);
}

Result<std::string> read_frame(socket::TcpStream& stream,
                               std::chrono::steady_clock::time_point deadline) {
  unsigned char header[4];
  if (auto st = stream.read_exact(reinterpret_cast<char*>(header), 4, deadline); !st) {
    return Error{st.error()};
  }
  // Each byte is widened to unsigned before shifting, since a first byte of 0x80 or more would not
  // fit a signed int.
  const std::uint32_t length = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                               (std::uint32_t{header[2]} << 8) | std::uint32_t{header[3]};
  if (length > MAX_FRAME_LEN) return Error{too_large(length)};
  std::string payload(length, '\0');
  if (auto st = stream.read_exact(payload.data(), length, deadline); !st) {
    return Error{st.error()};
  }
  if (!utf8::is_valid(payload)) {
    return Error{fmt::format("stream did not contain valid UTF-8: invalid sequence at byte {}",
                             first_invalid(payload))};
  }
  return payload;
}

}  // namespace common::protocol
