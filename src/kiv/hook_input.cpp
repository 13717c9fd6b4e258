#include "kiv/hook_input.h"

#include <array>
#include <nlohmann/json.hpp>

#include "common/messaging/hook_output.h"
#include "common/session_id.h"

namespace kiv::hook_input {

namespace {

using nlohmann::json;

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";
constexpr std::array<std::string_view, 3> kNames = {"session_id", "source", "agent_type"};
constexpr int kNone = -1;

// Collects the top-level members named in kNames from the parser's events.
class MemberReader {
 public:
  HookInput result() const {
    HookInput input;
    Member* members[] = {&input.session_id, &input.source, &input.agent_type};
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

}  // namespace

std::string read_capped(std::FILE* in, std::size_t max_bytes) {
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
  }
  if (std::ferror(in)) return {};
  return text;
}

HookInput parse(std::string_view text) {
  if (text.empty() || text.starts_with(kUtf8Bom)) return {};
  MemberReader reader;
  if (!json::sax_parse(text.begin(), text.end(), &reader)) return {};
  return reader.result();
}

std::optional<std::string> session_id(const HookInput& input) {
  const Member& id = input.session_id;
  if (!id.usable || !id.text || id.text->empty()) return std::nullopt;
  return id.text;
}

std::optional<std::string> find_session_perch(const std::optional<std::string>& session) {
  if (session && common::session_id::is_valid_session_id(*session)) {
    if (auto perch = common::hook_output::find_perch_holding_session(*session)) return perch;
  }
  return common::hook_output::find_perch_by_parent_pid();
}

}  // namespace kiv::hook_input
