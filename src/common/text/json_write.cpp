#include "common/text/json_write.h"

#include "common/hook_road.h"
#include "common/text/utf8.h"

namespace common::json_write {

namespace {

// The escape the library writes for byte `c`, or nothing when it writes the
// byte as it is.
std::string_view escape_of(unsigned char c, char (&scratch)[7]) {
  switch (c) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '\b':
      return "\\b";
    case '\t':
      return "\\t";
    case '\n':
      return "\\n";
    case '\f':
      return "\\f";
    case '\r':
      return "\\r";
    default:
      break;
  }
  if (c >= 0x20) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  scratch[0] = '\\';
  scratch[1] = 'u';
  scratch[2] = '0';
  scratch[3] = '0';
  scratch[4] = kHex[c >> 4];
  scratch[5] = kHex[c & 0xF];
  return {scratch, 6};
}

}  // namespace

KIV_HOOK_ROAD bool append_string(std::string& out, std::string_view text) {
  if (!utf8::is_valid(text)) return false;
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  char scratch[7];
  std::size_t run = 0;  // the start of the bytes not yet appended
  for (std::size_t i = 0; i < text.size(); ++i) {
    const std::string_view escape = escape_of(static_cast<unsigned char>(text[i]), scratch);
    if (escape.empty()) continue;
    out.append(text, run, i - run);
    out += escape;
    run = i + 1;
  }
  out.append(text, run, text.size() - run);
  out += '"';
  return true;
}

}  // namespace common::json_write
