/*
 * Turns a JSON document into compact text by walking it recursively and appending to one string.
 * Object keys and string values are checked as UTF-8 and then go through append_quoted, which
 * copies unescaped runs whole. A value the walk does not take stops it at every level, and
 * dump_compact then has the library serialize the document from the start.
 */
#include "common/text/json_string.h"

#include <charconv>
#include <cstdint>

#include "common/text/utf8.h"

namespace common::json_string {

namespace {

template <typename Number>
void append_number(std::string& out, Number n) {
  // The longest 64-bit integers, such as -9223372036854775808, take 20 characters, so to_chars
  // cannot run out of room and its error code needs no check.
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
  out.append(digits, end);
}

// Appends `value`; false, with `out` left part-written, at the first value
// the serializer must write.
bool append_value(std::string& out, const nlohmann::ordered_json& value) {
  using Type = nlohmann::ordered_json::value_t;
  switch (value.type()) {
    case Type::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, member] : value.items()) {
        if (!first) out += ',';
        first = false;
        // This test must come before append_quoted, which copies bytes from 0x80 up without
        // looking at them.
        if (!utf8::is_valid(key)) return false;
        append_quoted(out, key);
        out += ':';
        if (!append_value(out, member)) return false;
      }
      out += '}';
      return true;
    }
    case Type::array: {
      out += '[';
      bool first = true;
      for (const auto& item : value) {
        if (!first) out += ',';
        first = false;
        if (!append_value(out, item)) return false;
      }
      out += ']';
      return true;
    }
    case Type::string: {
      const auto& text = value.get_ref<const std::string&>();
      if (!utf8::is_valid(text)) return false;
      append_quoted(out, text);
      return true;
    }
    case Type::boolean:
      out += value.get<bool>() ? "true" : "false";
      return true;
    case Type::null:
      out += "null";
      return true;
    case Type::number_integer:
      append_number(out, value.get<std::int64_t>());
      return true;
    case Type::number_unsigned:
      append_number(out, value.get<std::uint64_t>());
      return true;
    default:  // floating point, binary, discarded
      return false;
  }
}

}  // namespace

void append_quoted(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Room for the two quotes and a guess of one escape in eight bytes; more escapes only make the
  // string grow again.
  out.reserve(out.size() + text.size() + text.size() / 8 + 2);
  out.push_back('"');
  const char* plain_from = text.data();
  const char* const end = text.data() + text.size();
  for (const char* p = text.data(); p != end; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    // Copies the plain bytes gathered since the last escape, then starts the next run after this
    // byte.
    out.append(plain_from, p);
    plain_from = p + 1;
    out.push_back('\\');
    switch (c) {
      case '"':
      case '\\':
        out.push_back(static_cast<char>(c));
        break;
      case '\b':
        out.push_back('b');
        break;
      case '\f':
        out.push_back('f');
        break;
      case '\n':
        out.push_back('n');
        break;
      case '\r':
        out.push_back('r');
        break;
      case '\t':
        out.push_back('t');
        break;
      default:
        out.append("u00", 3);
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
  }
  out.append(plain_from, end);
  out.push_back('"');
}

std::string dump_compact(const nlohmann::ordered_json& doc) {
  std::string out;
  if (append_value(out, doc)) return out;
  // The part-written text is dropped, since the library writes the document from its beginning.
  return doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace common::json_string
