/*
 * Turns a delivery that carries the fire order into one call on the dispatcher, or leaves it to
 * the caller. The arm first looks for the prefix, then has the parser cut out the payload, split
 * it into words and check each known key. The parser gives either a complete order or nothing, so
 * no half-filled one reaches the dispatcher. No state is kept between deliveries.
 */
#include "live/wrapper/control.h"

#include <fmt/core.h>

#include <vector>

#include "common/text/unicode.h"

namespace live::wrapper {

namespace {

// Must stay in lower case, since it is searched for in lowered text.
constexpr std::string_view kFireToken = "fire_echo_commune_now";

// Lower-cases ASCII letters only; every other byte, and so every position,
// stays as it was.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The words are views into `text`, which must outlive them. A run of white space yields no empty
// words.
std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t start = 0;
  bool in_word = false;
  for (std::size_t i = 0; i < text.size();) {
    const auto d = common::unicode::decode_at(text, i);
    const bool white = common::unicode::is_white_space(d.cp);
    if (white && in_word) {
      words.push_back(text.substr(start, i - start));
      in_word = false;
    } else if (!white && !in_word) {
      start = i;
      in_word = true;
    }
    i += d.len;
  }
  if (in_word) words.push_back(text.substr(start));
  return words;
}

}  // namespace

std::optional<FireEchoCommuneNow> parse_fire_echo_commune_now(std::string_view text) {
  // The position found in the lowered copy is used on the original text, so the values keep their
  // letter case.
  const auto token = ascii_lower(text).find(kFireToken);
  if (token == std::string::npos) return std::nullopt;
  std::string_view payload = text.substr(token + kFireToken.size());
  // Without this cut, a closing tag right after the last value would stick to it:
  // "source=clear</EVENT>" would be refused. With no '<', find gives npos and the whole rest
  // stays.
  payload = payload.substr(0, payload.find('<'));

  std::optional<std::string> prior_session;
  std::optional<bool> forward_to_self;
  std::optional<std::string> source;
  for (const std::string_view word : split_white_space(payload)) {
    const auto eq = word.find('=');
    if (eq == std::string_view::npos) continue;
    // Keys match in exact case, so "SOURCE=clear" is skipped and leaves source missing.
    const std::string_view key = word.substr(0, eq);
    const std::string_view value = word.substr(eq + 1);
    if (key == "prior_session") {
      if (!is_uuid_shape(value)) return std::nullopt;
      prior_session = std::string(value);
    } else if (key == "forward_to_self") {
      if (value != "true" && value != "false") return std::nullopt;
      forward_to_self = value == "true";
    } else if (key == "source") {
      if (value != "clear" && value != "compact") return std::nullopt;
      source = std::string(value);
    }
  }
  // `!forward_to_self` tests whether the key was given, not its value: "forward_to_self=false"
  // passes.
  if (!prior_session || !forward_to_self || !source) return std::nullopt;
  return FireEchoCommuneNow{*prior_session, *forward_to_self, *source};
}

bool handle_fire_echo_commune_arm(FireDispatcher& dispatcher, std::string_view delivery) {
  if (ascii_lower(delivery).find(ascii_lower(FIRE_ECHO_COMMUNE_NOW_PREFIX)) == std::string::npos) {
    return false;
  }
  dispatcher.log_line("[FIRE-EC] received FIRE_ECHO_COMMUNE_NOW control message");
  const auto fire = parse_fire_echo_commune_now(delivery);
  if (!fire) {
    // Only the length: the text may be the user's.
    dispatcher.log_line(
        fmt::format("[FIRE-EC] payload parse failed (body_len={}); falling through to MSG dispatch",
                    delivery.size()));
    return false;
  }
  dispatcher.log_line(
      fmt::format("[FIRE-EC] dispatching: prior_session={} forward_to_self={} source={}",
                  fire->prior_session, fire->forward_to_self, fire->source));
  dispatcher.dispatch_force(fire->prior_session, fire->forward_to_self, fire->source);
  return true;
}

}  // namespace live::wrapper
