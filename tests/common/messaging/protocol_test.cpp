/*
 * Checks message framing over real loopback TCP connections: a frame is a four-byte big-endian
 * length followed by that many payload bytes. The payload is an optional reply line, the body and
 * a closing line feed. Tests of the writer send through write_frame and compare raw bytes, while
 * tests of the reader mostly build raw bytes with be32 and pass them to read_frame. In each
 * connected test the client end writes and the server end reads, with a deadline on the read.
 */
#include "common/messaging/protocol.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "common/platform/socket.h"

namespace {

using common::protocol::MAX_FRAME_LEN;
using common::socket::TcpListener;
using common::socket::TcpStream;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Pair {
  TcpListener listener;
  TcpStream client;
  TcpStream server;
};

Pair connected() {
  Pair p;
  auto listener = TcpListener::bind_loopback();
  // EXPECT is used because gtest's ASSERT macros need a function returning void.
  EXPECT_TRUE(listener.ok());
  p.listener = std::move(*listener);
  // The kernel completes the connection from the listen queue before accept is called, so one
  // thread can set up both ends.
  auto client = TcpStream::connect_loopback(*p.listener.local_address(), 2s);
  EXPECT_TRUE(client.ok());
  p.client = std::move(*client);
  EXPECT_TRUE(p.listener.wait_readable(2000));
  auto server = p.listener.accept();
  EXPECT_TRUE(server.ok());
  p.server = std::move(*server);
  return p;
}

std::string be32(std::uint32_t n) {
  // For example, 16777217 is 0x01000001 and gives the bytes 01 00 00 01. The brace list keeps zero
  // bytes as characters.
  return std::string{static_cast<char>(n >> 24), static_cast<char>((n >> 16) & 0xFF),
                     static_cast<char>((n >> 8) & 0xFF), static_cast<char>(n & 0xFF)};
}

/// Everything the far side sends until it closes.
std::string read_to_end(TcpStream& stream) {
  // Any failed read ends the loop, a timeout included, so callers close the far end first. The
  // deadline is renewed for each byte.
  std::string out;
  char c;
  while (stream.read_exact(&c, 1, Clock::now() + 5s).ok()) out.push_back(c);
  return out;
}

common::Result<std::string> read(Pair& p) {
  return common::protocol::read_frame(p.server, Clock::now() + 5s);
}

TEST(ProtocolTest, PayloadForms) {
  struct Case {
    const char* from;
    std::string body;
    std::string payload;
  };
  // An empty sender drops the header line altogether, while an empty body still gets its line
  // feed.
  const Case cases[] = {
      {"alice", "hi", "__REPLY_TO__:alice\nhi\n"},
      {"alice", "", "__REPLY_TO__:alice\n\n"},
      {"", "hi", "hi\n"},
      {"", "", "\n"},
      // Only the first line is a header; the body travels byte for byte.
      {"bob", "a\n__REPLY_TO__:eve\n<x a=\"q\">",
       "__REPLY_TO__:bob\na\n__REPLY_TO__:eve\n<x a=\"q\">\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(common::protocol::format_payload(c.from, c.body), c.payload)
        << c.from << "|" << c.body;
  }
}

TEST(ProtocolTest, FrameBytesOnTheWire) {
  Pair p = connected();
  ASSERT_TRUE(common::protocol::write_frame(p.client, "", "hell").ok());
  ASSERT_TRUE(common::protocol::write_frame(p.client, "ab", "x").ok());
  p.client.close();
  // The explicit sizes keep the leading zero bytes, which would otherwise end the literal. The
  // second length is 0x12 = 18: 13 for the prefix, 2 for the id, 1 for its line feed, 2 for the
  // body and its line feed; with the length field that makes 22.
  EXPECT_EQ(read_to_end(p.server), std::string("\x00\x00\x00\x05hell\n", 9) +
                                       std::string("\x00\x00\x00\x12__REPLY_TO__:ab\nx\n", 22));
}

TEST(ProtocolTest, ReadGivesThePayloadWithHeaderAndClosingLineFeed) {
  Pair p = connected();
  ASSERT_TRUE(common::protocol::write_frame(p.client, "alice", "line one\nline two").ok());
  auto payload = read(p);
  ASSERT_TRUE(payload.ok()) << payload.error();
  EXPECT_EQ(*payload, "__REPLY_TO__:alice\nline one\nline two\n");
}

TEST(ProtocolTest, EmptyFrameReadsAsEmptyText) {
  Pair p = connected();
  // Built by hand, since even an empty anonymous message has a one-byte payload.
  ASSERT_TRUE(p.client.write_all(be32(0)).ok());
  auto payload = read(p);
  ASSERT_TRUE(payload.ok()) << payload.error();
  EXPECT_EQ(*payload, "");
}

TEST(ProtocolTest, LargestFrameIsAcceptedWhole) {
  Pair p = connected();
  std::string body(MAX_FRAME_LEN - 1, 'a');  // anonymous: payload is body + LF
  common::Status written;
  // A frame this large can outgrow the socket buffers, so writing and reading must overlap.
  std::thread writer([&] { written = common::protocol::write_frame(p.client, "", body); });
  auto payload = common::protocol::read_frame(p.server, Clock::now() + 30s);
  // Join before the assertions: they read what the thread wrote, and an early return would destroy
  // a joinable thread.
  writer.join();
  ASSERT_TRUE(written.ok()) << written.error();
  ASSERT_TRUE(payload.ok()) << payload.error();
  ASSERT_EQ(payload->size(), MAX_FRAME_LEN);
  EXPECT_EQ(payload->back(), '\n');
}

TEST(ProtocolTest, OversizedLengthIsRefusedBeforeAnyPayloadByte) {
  Pair p = connected();
  ASSERT_TRUE(p.client.write_all(be32(MAX_FRAME_LEN + 1) + "xyz").ok());
  auto payload = read(p);
  ASSERT_FALSE(payload.ok());
  EXPECT_EQ(payload.error(), "Message too large: 16777217 bytes");
  char rest[3];
  // Finding these bytes still unread shows that read_frame consumed only the length.
  ASSERT_TRUE(p.server.read_exact(rest, 3, Clock::now() + 5s).ok());
  EXPECT_EQ(std::string(rest, 3), "xyz");
}

TEST(ProtocolTest, LargestLengthFieldIsRefusedWithItsValue) {
  Pair p = connected();
  ASSERT_TRUE(p.client.write_all(be32(0xFFFFFFFFu)).ok());
  auto payload = read(p);
  ASSERT_FALSE(payload.ok());
  EXPECT_EQ(payload.error(), "Message too large: 4294967295 bytes");
}

TEST(ProtocolTest, WriterRefusesAnOversizedPayloadWithoutWritingAByte) {
  Pair p = connected();
  const std::string body(MAX_FRAME_LEN, 'a');  // payload one byte over
  auto st = common::protocol::write_frame(p.client, "", body);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "Message too large: 16777217 bytes");
  // Closing lets read_to_end finish at once, and its empty result shows that not even a length
  // went out.
  p.client.close();
  EXPECT_EQ(read_to_end(p.server), "");
}

TEST(ProtocolTest, TruncatedFramesAreUnexpectedEnds) {
  const std::string cases[] = {
      std::string("\x00\x00", 2),  // half the length
      be32(5) + "ab",              // half the payload
      be32(1),                     // length, no payload
  };
  for (const std::string& bytes : cases) {
    Pair p = connected();
    ASSERT_TRUE(p.client.write_all(bytes).ok());
    p.client.close();
    auto payload = read(p);
    ASSERT_FALSE(payload.ok()) << bytes.size();
    EXPECT_EQ(payload.error(), "unexpected end of stream");
  }
}

TEST(ProtocolTest, InvalidUtf8IsAnErrorNotLossyText) {
  // In order: a byte UTF-8 never uses, a lead byte without its continuation, an encoded surrogate,
  // and a sequence cut short.
  const std::string cases[] = {"ab\xff", "\xc3(", "\xed\xa0\x80", "ok\xe2\x82"};
  for (const std::string& bad : cases) {
    Pair p = connected();
    ASSERT_TRUE(p.client.write_all(be32(static_cast<std::uint32_t>(bad.size())) + bad).ok());
    auto payload = read(p);
    ASSERT_FALSE(payload.ok());
    EXPECT_NE(payload.error().find("UTF-8"), std::string::npos) << payload.error();
  }
}

TEST(ProtocolTest, SilentPeerEndsTheReadAtTheDeadline) {
  Pair p = connected();
  // Three of ten promised bytes arrive and the connection stays open, so only the deadline can end
  // the read.
  ASSERT_TRUE(p.client.write_all(be32(10) + "abc").ok());
  const auto start = Clock::now();
  auto payload = common::protocol::read_frame(p.server, start + 100ms);
  ASSERT_FALSE(payload.ok());
  EXPECT_EQ(payload.error(), "timed out");
  EXPECT_LT(Clock::now() - start, 2s);
}

}  // namespace
