// Fuzzes common::protocol::read_frame with arbitrary bytes sent over a real
// loopback connection, so the stream reader itself (read_exact, the length
// check before allocating, the UTF-8 check) is what runs.
//
// Invariants: a length above MAX_FRAME_LEN is refused as too large; a stream
// shorter than its declared frame is an error; otherwise the payload is
// exactly the declared bytes, returned only when they are valid UTF-8.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/messaging/protocol.h"
#include "common/platform/socket.h"
#include "common/text/utf8.h"
#include "fuzz_check.h"

namespace {

using common::protocol::MAX_FRAME_LEN;
using common::socket::TcpListener;
using common::socket::TcpStream;

TcpListener& listener() {
  static TcpListener l = [] {
    auto bound = TcpListener::bind_loopback();
    if (!bound.ok()) std::abort();
    return std::move(*bound);
  }();
  return l;
}

const std::string& address() {
  static const std::string a = *listener().local_address();
  return a;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Keep every input below what the socket buffers hold, so the write never
  // waits on the reader in this single thread.
  if (size > 65536) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::uint32_t length =
      size < 4 ? 0
               : (std::uint32_t{data[0]} << 24) | (std::uint32_t{data[1]} << 16) |
                     (std::uint32_t{data[2]} << 8) | std::uint32_t{data[3]};
  // A declared length the input cannot fill but the reader would allocate
  // (up to 16 MiB per run) only slows the search; the short-stream path is
  // the same for small lengths.
  if (length > 65536 && length <= MAX_FRAME_LEN) return 0;

  auto writer = TcpStream::connect_loopback(address(), std::chrono::seconds(5));
  if (!writer.ok()) FUZZ_CHECK(false);
  if (!listener().wait_readable(5000)) FUZZ_CHECK(false);
  auto reader = listener().accept();
  if (!reader.ok()) FUZZ_CHECK(false);
  if (!writer->write_all(bytes).ok()) FUZZ_CHECK(false);
  writer->close();

  const auto got = common::protocol::read_frame(
      *reader, std::chrono::steady_clock::now() + std::chrono::seconds(5));

  if (size < 4) {
    if (got.ok()) FUZZ_CHECK(false);
    return 0;
  }
  if (length > MAX_FRAME_LEN) {
    if (got.ok() || got.error().find("Message too large") == std::string::npos) FUZZ_CHECK(false);
    return 0;
  }
  if (size - 4 < length) {
    if (got.ok()) FUZZ_CHECK(false);
    return 0;
  }
  const std::string_view payload = bytes.substr(4, length);
  if (common::utf8::is_valid(payload)) {
    if (!got.ok() || *got != payload) FUZZ_CHECK(false);
  } else if (got.ok()) {
    std::abort();
  }
  return 0;
}
