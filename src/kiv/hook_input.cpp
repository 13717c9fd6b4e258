#include "kiv/hook_input.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common/core/hook_road.h"
#include "common/ids/session_id.h"
#include "common/platform/file_lock.h"
#include "common/session/session_perch.h"
#include "common/text/utf8.h"

namespace kiv::hook_input {

namespace {

// The hook input is read by one pass over its bytes: every byte is checked
// against the JSON grammar, but only the keys and the string values of the
// top-level object are ever copied. A PreToolUse input carries the tool's
// whole input (a file being written, say) and this runs before every tool
// call, so a string is skipped a machine word at a time, and nesting is
// followed on a stack of its own rather than by recursion.

using Byte = unsigned char;

constexpr std::array<std::string_view, 4> kNames = {"session_id", "source", "agent_type",
                                                    "agent_id"};
// What key() gives for a name not in kNames, and for a malformed key.
constexpr int kNone = -1;
constexpr int kMalformed = -2;

bool is_white_space(Byte c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
bool is_digit(Byte c) { return c >= '0' && c <= '9'; }

// Bytes that go into a string as they are: printable ASCII but the quote
// and the backslash.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\';
  return plain;
}();

constexpr std::uint64_t kOnes = 0x0101010101010101;
constexpr std::uint64_t kHighBits = 0x8080808080808080;

// True when none of the eight bytes of `w` is a quote, a backslash, a
// control character or above 0x7F, that is when all are plain.
bool all_plain(std::uint64_t w) {
  const std::uint64_t quote = w ^ (kOnes * '"');
  const std::uint64_t backslash = w ^ (kOnes * '\\');
  const std::uint64_t flagged = ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) |
                                ((w - kOnes * 0x20) & ~w) | w;
  return (flagged & kHighBits) == 0;
}

void append_code_point(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

class Scanner {
 public:
  explicit Scanner(std::string_view text)
      : text_(text), p_(reinterpret_cast<const Byte*>(text.data())), end_(p_ + text.size()) {}

  HookInput scan() {
    skip_white_space();
    if (!consume('{')) return {};
    skip_white_space();
    if (!consume('}')) {
      for (;;) {
        if (!top_level_member()) return {};
        if (consume('}')) break;
        if (!consume(',')) return {};
        skip_white_space();
      }
    }
    skip_white_space();
    if (p_ != end_) return {};
    return result();
  }

 private:
  struct Seen {
    int named = 0;
    bool wrong_type = false;
    std::optional<std::string> text;
  };

  enum class Str { Bad, Plain, Escaped };

  HookInput result() const {
    HookInput input;
    Member* members[] = {&input.session_id, &input.source, &input.agent_type, &input.agent_id};
    for (std::size_t i = 0; i < kNames.size(); ++i) {
      members[i]->usable = seen_[i].named <= 1 && !seen_[i].wrong_type;
      if (members[i]->usable) members[i]->text = seen_[i].text;
    }
    return input;
  }

  // One `"key": value` of the top-level object, with the white space after
  // it; the value kept when the key is one of kNames.
  bool top_level_member() {
    const int at = key();
    if (at == kMalformed) return false;
    if (at == kNone) {
      if (!value()) return false;
      skip_white_space();
      return true;
    }
    Seen& seen = seen_[static_cast<std::size_t>(at)];
    ++seen.named;
    if (consume_literal("null")) {
      seen.text.reset();
    } else if (p_ < end_ && *p_ == '"') {
      ++p_;
      std::string text;
      if (string(&text) == Str::Bad) return false;
      seen.text = std::move(text);
    } else {
      seen.wrong_type = true;
      if (!value()) return false;
    }
    skip_white_space();
    return true;
  }

  // A key, its colon and the white space around it: the index of the name
  // in kNames, kNone for any other name, or kMalformed.
  KIV_HOOK_ROAD int key() {
    if (!consume('"')) return kMalformed;
    const Byte* start = p_;
    const Str kind = string(nullptr);
    if (kind == Str::Bad) return kMalformed;
    std::string decoded;
    std::string_view name(reinterpret_cast<const char*>(start),
                          static_cast<std::size_t>(p_ - start - 1));
    if (kind == Str::Escaped) {
      const Byte* after = p_;
      p_ = start;
      string(&decoded);
      p_ = after;
      name = decoded;
    }
    skip_white_space();
    if (!consume(':')) return kMalformed;
    skip_white_space();
    for (std::size_t i = 0; i < kNames.size(); ++i) {
      if (name == kNames[i]) return static_cast<int>(i);
    }
    return kNone;
  }

  // Any one value, nested as deep as it goes. The open containers are kept
  // as a text of '{' and '[', so depth costs a byte each.
  KIV_HOOK_ROAD bool value() {
    std::string open;
    for (;;) {
      if (p_ == end_) return false;
      switch (*p_) {
        case '{':
          ++p_;
          skip_white_space();
          if (consume('}')) break;
          open += '{';
          if (key() == kMalformed) return false;
          continue;
        case '[':
          ++p_;
          skip_white_space();
          if (consume(']')) break;
          open += '[';
          continue;
        case '"':
          ++p_;
          if (string(nullptr) == Str::Bad) return false;
          break;
        case 't':
          if (!consume_literal("true")) return false;
          break;
        case 'f':
          if (!consume_literal("false")) return false;
          break;
        case 'n':
          if (!consume_literal("null")) return false;
          break;
        default:
          if (!number()) return false;
          break;
      }
      // A value is complete: close what it completes, up to the next value.
      for (;;) {
        if (open.empty()) return true;
        skip_white_space();
        if (consume(',')) {
          skip_white_space();
          if (open.back() == '{' && key() == kMalformed) return false;
          break;
        }
        if (!consume(open.back() == '{' ? '}' : ']')) return false;
        open.pop_back();
      }
    }
  }

  // The rest of a string after its opening quote, up to and past the
  // closing one, decoded into `out` when given.
  KIV_HOOK_ROAD Str string(std::string* out) {
    Str kind = Str::Plain;
    const Byte* run = p_;
    for (;;) {
      std::uint64_t word;
      while (end_ - p_ >= 8 && (std::memcpy(&word, p_, 8), all_plain(word))) p_ += 8;
      while (p_ < end_ && kPlain[*p_]) ++p_;
      if (p_ == end_) return Str::Bad;
      const Byte c = *p_;
      if (c == '"') {
        if (out) out->append(run, p_);
        ++p_;
        return kind;
      }
      if (c == '\\') {
        if (out) out->append(run, p_);
        ++p_;
        if (!escape(out)) return Str::Bad;
        kind = Str::Escaped;
        run = p_;
      } else if (c < 0x20) {
        return Str::Bad;
      } else {
        const std::size_t length = common::utf8::sequence_length(
            text_, static_cast<std::size_t>(p_ - reinterpret_cast<const Byte*>(text_.data())));
        if (length == 0) return Str::Bad;
        p_ += length;
      }
    }
  }

  // One escape after its backslash.
  bool escape(std::string* out) {
    if (p_ == end_) return false;
    char plain;
    switch (*p_++) {
      case '"':
        plain = '"';
        break;
      case '\\':
        plain = '\\';
        break;
      case '/':
        plain = '/';
        break;
      case 'b':
        plain = '\b';
        break;
      case 'f':
        plain = '\f';
        break;
      case 'n':
        plain = '\n';
        break;
      case 'r':
        plain = '\r';
        break;
      case 't':
        plain = '\t';
        break;
      case 'u': {
        std::uint32_t cp = 0;
        if (!hex4(cp)) return false;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          std::uint32_t low = 0;
          if (!consume('\\') || !consume('u') || !hex4(low) || low < 0xDC00 || low > 0xDFFF) {
            return false;
          }
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        if (out) append_code_point(*out, cp);
        return true;
      }
      default:
        return false;
    }
    if (out) *out += plain;
    return true;
  }

  bool hex4(std::uint32_t& cp) {
    if (end_ - p_ < 4) return false;
    for (int i = 0; i < 4; ++i) {
      const Byte c = *p_++;
      std::uint32_t digit;
      if (c >= '0' && c <= '9') {
        digit = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        digit = c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        digit = c - 'A' + 10;
      } else {
        return false;
      }
      cp = cp * 16 + digit;
    }
    return true;
  }

  // A number by the JSON grammar. Like the JSON library, one whose value
  // overflows a double is malformed; it needs more than 308 digits before
  // the point, exponent counted, so only then is it converted.
  bool number() {
    const Byte* start = p_;
    consume('-');
    if (p_ == end_ || !is_digit(*p_)) return false;
    const Byte* digits = p_;
    if (!consume('0')) {
      while (p_ < end_ && is_digit(*p_)) ++p_;
    }
    std::int64_t magnitude = p_ - digits;
    if (consume('.')) {
      if (!digits_at_least_one()) return false;
    }
    if (consume('e') || consume('E')) {
      const bool negative = consume('-');
      if (!negative) consume('+');
      const Byte* exponent = p_;
      if (!digits_at_least_one()) return false;
      std::int64_t value = 0;
      for (const Byte* d = exponent; d < p_ && value < 1'000'000; ++d)
        value = value * 10 + (*d - '0');
      magnitude += negative ? -value : value;
    }
    if (magnitude > 308) {
      const std::string token(start, p_);
      if (std::isinf(std::strtod(token.c_str(), nullptr))) return false;
    }
    return true;
  }

  bool digits_at_least_one() {
    const Byte* start = p_;
    while (p_ < end_ && is_digit(*p_)) ++p_;
    return p_ != start;
  }

  bool consume(char c) {
    if (p_ == end_ || *p_ != static_cast<Byte>(c)) return false;
    ++p_;
    return true;
  }

  bool consume_literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() ||
        std::memcmp(p_, word.data(), word.size()) != 0) {
      return false;
    }
    p_ += word.size();
    return true;
  }

  void skip_white_space() {
    while (p_ < end_ && is_white_space(*p_)) ++p_;
  }

  std::string_view text_;
  const Byte* p_;
  const Byte* end_;
  std::array<Seen, kNames.size()> seen_{};
};

}  // namespace

KIV_HOOK_ROAD void bound_lock_waits() { common::file_lock::limit_waits(HOOK_LOCK_WAIT); }

KIV_HOOK_ROAD std::string read_capped(std::FILE* in, std::size_t max_bytes) {
  std::string text;
  bool over = false;
  char buf[65536];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, in)) > 0) {
    if (over) continue;  // read to the end so the writer is never cut off
    if (n > max_bytes - text.size()) {
      over = true;
      std::string().swap(text);
      continue;
    }
    text.append(buf, n);
    // The end was seen inside that read: asking again would only read
    // nothing once more.
    if (std::feof(in)) break;
  }
  if (std::ferror(in)) return {};
  return text;
}

KIV_HOOK_ROAD HookInput parse(std::string_view text) { return Scanner(text).scan(); }

KIV_HOOK_ROAD std::optional<std::string> session_id(const HookInput& input) {
  const Member& id = input.session_id;
  if (!id.usable || !id.text || id.text->empty()) return std::nullopt;
  return id.text;
}

KIV_HOOK_ROAD bool is_subagent_call(const HookInput& input) {
  const Member& id = input.agent_id;
  if (id.usable) return id.text.has_value();
  // Named but not readable (a number, twice) in an input that was read:
  // the session's messages rather wait for the main agent than go astray.
  return input.session_id.usable;
}

KIV_HOOK_ROAD std::optional<std::string> find_session_perch(
    const std::optional<std::string>& session) {
  if (session && common::session_id::is_valid_session_id(*session)) {
    if (auto perch = common::session_perch::find_perch_holding_session(*session)) return perch;
  }
  return common::session_perch::find_perch_by_parent_pid();
}

}  // namespace kiv::hook_input
