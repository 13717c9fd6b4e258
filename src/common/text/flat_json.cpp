#include "common/text/flat_json.h"

#include "common/core/hook_road.h"
#include "common/text/utf8.h"

namespace common::flat_json {

namespace {

// A cursor over the text; every read checks the end first, so no input,
// however cut short, is read past. Its members carry the hooks' mark: a
// compiler that keeps one out of line would otherwise place it among the
// cold code.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  KIV_HOOK_ROAD bool at_end() const { return pos_ == text_.size(); }

  KIV_HOOK_ROAD void skip_space() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
      ++pos_;
    }
  }

  // Skips white space, then takes `c` when it comes next.
  KIV_HOOK_ROAD bool take(char c) {
    skip_space();
    if (pos_ == text_.size() || text_[pos_] != c) return false;
    ++pos_;
    return true;
  }

  // Skips white space and answers the next byte without taking it (0 at the
  // end, which no plain value starts with).
  KIV_HOOK_ROAD char peek() {
    skip_space();
    return pos_ == text_.size() ? '\0' : text_[pos_];
  }

  // A string of printable text without escapes, the opening quote next.
  // UTF-8 goes through whole (a record's cwd may be /home/josé); a byte that
  // starts no well-formed sequence ends the plain shape.
  KIV_HOOK_ROAD std::optional<std::string_view> string() {
    if (!take('"')) return std::nullopt;
    const std::size_t start = pos_;
    while (pos_ < text_.size()) {
      const auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"') {
        ++pos_;
        return text_.substr(start, pos_ - 1 - start);
      }
      if (c == '\\' || c < 0x20) return std::nullopt;
      if (c < 0x80) {
        ++pos_;
        continue;
      }
      const std::size_t length = utf8::sequence_length(text_, pos_);
      if (length == 0) return std::nullopt;
      pos_ += length;
    }
    return std::nullopt;
  }

  // Digits alone, no leading zero, at most UINT64_MAX; the first digit next.
  KIV_HOOK_ROAD std::optional<std::uint64_t> number() {
    std::uint64_t n = 0;
    const std::size_t start = pos_;
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') {
      const auto digit = static_cast<std::uint64_t>(text_[pos_] - '0');
      if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
      n = n * 10 + digit;
      ++pos_;
    }
    // A fraction or exponent fails later: only ',', '}' or white space may
    // follow a value.
    if (pos_ - start > 1 && text_[start] == '0') return std::nullopt;
    return n;
  }

  // The four letters of null, the 'n' next.
  KIV_HOOK_ROAD bool null() {
    if (text_.substr(pos_, 4) != "null") return false;
    pos_ += 4;
    return true;
  }

  KIV_HOOK_ROAD std::optional<std::vector<std::string_view>> string_array() {
    std::vector<std::string_view> items;
    if (!take('[')) return std::nullopt;
    if (take(']')) return items;
    do {
      auto item = string();
      if (!item) return std::nullopt;
      items.push_back(*item);
    } while (take(','));
    if (!take(']')) return std::nullopt;
    return items;
  }

  KIV_HOOK_ROAD std::optional<Value> value() {
    const char c = peek();
    if (c == '"') {
      if (auto s = string()) return Value(*s);
    } else if (c >= '0' && c <= '9') {
      if (auto n = number()) return Value(*n);
    } else if (c == 'n') {
      if (null()) return Value(Null{});
    } else if (c == '[') {
      if (auto items = string_array()) return Value(std::move(*items));
    }
    return std::nullopt;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

KIV_HOOK_ROAD std::optional<std::vector<Member>> read_object(std::string_view text) {
  Reader in(text);
  std::vector<Member> members;
  if (!in.take('{')) return std::nullopt;
  if (!in.take('}')) {
    do {
      auto key = in.string();
      if (!key || find(members, *key) || !in.take(':')) return std::nullopt;
      auto value = in.value();
      if (!value) return std::nullopt;
      members.push_back({*key, std::move(*value)});
    } while (in.take(','));
    if (!in.take('}')) return std::nullopt;
  }
  in.skip_space();
  if (!in.at_end()) return std::nullopt;
  return members;
}

KIV_HOOK_ROAD const Value* find(const std::vector<Member>& members, std::string_view key) {
  for (const auto& member : members) {
    if (member.key == key) return &member.value;
  }
  return nullptr;
}

}  // namespace common::flat_json
