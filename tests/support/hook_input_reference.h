// The JSON library's reading of a hook input: the reference the hook input's
// own scanner (kiv::hook_input::parse) is held to, by its tests and by its
// fuzz target. Header-only, so the fuzz build needs no test sources.
#pragma once

#include <array>
#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kiv/hook_input.h"

namespace testing_support {

// The JSON library's streaming parser reading the four members.
class HookInputReferenceReader {
 public:
  using json = nlohmann::json;
  using HookInput = kiv::hook_input::HookInput;
  using Member = kiv::hook_input::Member;
  static constexpr std::array<std::string_view, 4> kNames = {"session_id", "source", "agent_type",
                                                             "agent_id"};

  HookInput result() const {
    HookInput input;
    Member* members[] = {&input.session_id, &input.source, &input.agent_type, &input.agent_id};
    for (std::size_t i = 0; i < kNames.size(); ++i) {
      const Seen& seen = seen_[i];
      members[i]->usable = whole_object_ && seen.named <= 1 && !seen.wrong_type;
      if (members[i]->usable) members[i]->text = seen.text;
    }
    return input;
  }

  bool null() { return scalar(nullptr); }
  bool boolean(bool) { return other(); }
  bool number_integer(json::number_integer_t) { return other(); }
  bool number_unsigned(json::number_unsigned_t) { return other(); }
  bool number_float(json::number_float_t, const json::string_t&) { return other(); }
  bool binary(json::binary_t&) { return other(); }
  bool string(json::string_t& text) { return scalar(&text); }
  bool start_object(std::size_t) { return open(true); }
  bool start_array(std::size_t) { return open(false); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(json::string_t& name) {
    at_ = kNone;
    if (depth_ != 1) return true;
    for (std::size_t i = 0; i < kNames.size(); ++i) {
      if (name == kNames[i]) {
        at_ = static_cast<int>(i);
        ++seen_[i].named;
      }
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    whole_object_ = false;
    return false;
  }

 private:
  static constexpr int kNone = -1;
  struct Seen {
    int named = 0;
    bool wrong_type = false;
    std::optional<std::string> text;
  };

  // A string (or null, when `text` is nothing) ends the pending key.
  bool scalar(json::string_t* text) {
    if (depth_ == 0) whole_object_ = false;
    if (depth_ == 1 && at_ != kNone) {
      Seen& seen = seen_[static_cast<std::size_t>(at_)];
      if (text) {
        seen.text = std::move(*text);
      } else {
        seen.text.reset();
      }
    }
    if (depth_ == 1) at_ = kNone;
    return true;
  }
  // Any other value is of the wrong type for a named member.
  bool other() {
    if (depth_ == 0) whole_object_ = false;
    if (depth_ == 1 && at_ != kNone) seen_[static_cast<std::size_t>(at_)].wrong_type = true;
    if (depth_ == 1) at_ = kNone;
    return true;
  }
  bool open(bool object) {
    if (depth_ == 0) whole_object_ = object;
    if (depth_ == 1 && at_ != kNone) seen_[static_cast<std::size_t>(at_)].wrong_type = true;
    if (depth_ == 1) at_ = kNone;
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }

  std::size_t depth_ = 0;
  bool whole_object_ = false;
  int at_ = kNone;
  std::array<Seen, kNames.size()> seen_{};
};

// The library's reading of `text`, with the two rules where the hook input
// is stricter than the library: the library skips a byte-order mark, and
// takes a NUL byte where a token could start for the end of the input (so
// it accepts `{}` followed by a NUL and anything at all).
inline kiv::hook_input::HookInput hook_input_reference_parse(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF") || text.find('\0') != std::string_view::npos) return {};
  HookInputReferenceReader reader;
  if (!nlohmann::json::sax_parse(text.begin(), text.end(), &reader)) return {};
  return reader.result();
}

}  // namespace testing_support
