/*
 * Tests session ids by their bytes alone and builds random UUIDs as text; nothing here looks up
 * whether a session exists.
 */
#include "common/ids/session_id.h"

#include "common/core/hook_road.h"
#include "common/platform/random_bytes.h"

namespace common::session_id {

namespace {

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

KIV_HOOK_ROAD bool is_valid_session_id(std::string_view id) {
  if (id.empty() || id.size() > MAX_SESSION_ID_LEN) return false;
  for (const char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool is_uuid_shape(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash_place ? text[i] != '-' : !is_hex_digit(text[i])) return false;
  }
  return true;
}

Result<std::string> generate_uuid_v4() {
  auto bytes = random_bytes::random_bytes(16);
  if (!bytes.ok()) return Result<std::string>::failure(bytes.error());
  std::string& b = *bytes;
  // Keeps the low four bits and forces the high four to 0100: 0xff becomes 0x4f, so the third
  // group always starts with 4.
  b[6] = static_cast<char>((b[6] & 0x0f) | 0x40);  // version 4
  // Forces the top two bits to 10: 0xff becomes 0xbf, so the fourth group starts with 8, 9, a or
  // b.
  b[8] = static_cast<char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string uuid;
  uuid.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) uuid.push_back('-');
    // Plain char may be signed; without the cast a byte from 0x80 up would shift to a negative
    // index into kHex.
    const auto byte = static_cast<unsigned char>(b[i]);
    uuid.push_back(kHex[byte >> 4]);
    uuid.push_back(kHex[byte & 0x0f]);
  }
  return uuid;
}

}  // namespace common::session_id
