#include "kiv/event_envelope.h"

#include "common/ids/id_validate.h"
#include "common/messaging/protocol.h"
#include "common/text/utf8.h"
#include "kiv/event_chunk.h"
#include "kiv/file_drop.h"

namespace kiv::poll {

namespace {

constexpr std::string_view kEventOpen = "<EVENT ";
constexpr std::string_view kEventClose = "</EVENT>";
constexpr std::string_view kPulseTrigger = "PULSE_TRIGGER";
constexpr std::string_view kFromAttr = "from=\"";
constexpr std::string_view kLineBreak = "<br>";
constexpr std::string_view kSignoffBody = "Signoff initiated by Self";
constexpr std::string_view kSignoffCommuneLead = "<br><br>FINAL COMMUNE:<br>";

// One name="value" pair of an open tag, the value still escaped.
struct Attr {
  std::string_view name;
  std::string_view value;
};

// A typed envelope taken apart: its attributes in order and its body.
struct Envelope {
  std::vector<Attr> attrs;
  std::string_view body;
};

bool is_attr_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

// `line` as the composers write an envelope: "<EVENT", then one or more
// ` name="value"` pairs whose values hold no quote and no angle bracket (the
// attribute escape leaves none), ">", the body and "</EVENT>" at the very
// end. Nothing for any other text.
std::optional<Envelope> parse_envelope(std::string_view line) {
  if (!body_is_typed_event_envelope(line)) return std::nullopt;
  Envelope env;
  std::size_t at = kEventOpen.size() - 1;  // at the blank before the first name
  const std::size_t body_end = line.size() - kEventClose.size();
  while (at < body_end && line[at] == ' ') {
    const std::size_t name_start = ++at;
    while (at < body_end && is_attr_name_char(line[at])) ++at;
    if (at == name_start || line.substr(at, 2) != "=\"") return std::nullopt;
    const std::size_t value_start = at + 2;
    const std::size_t value_end = line.find_first_of("\"<>", value_start);
    if (value_end == std::string_view::npos || value_end >= body_end || line[value_end] != '"') {
      return std::nullopt;
    }
    env.attrs.push_back(Attr{line.substr(name_start, at - name_start),
                             line.substr(value_start, value_end - value_start)});
    at = value_end + 1;
  }
  if (env.attrs.empty() || at >= body_end || line[at] != '>') return std::nullopt;
  env.body = line.substr(at + 1, body_end - at - 1);
  return env;
}

// True when `body` is what event_body_escape makes of some text: no quote
// and no angle bracket except those of "<br>".
bool is_escaped_body(std::string_view body) {
  for (std::size_t at = body.find_first_of("\"<>"); at != std::string_view::npos;
       at = body.find_first_of("\"<>", at)) {
    if (!body.substr(at).starts_with(kLineBreak)) return false;
    at += kLineBreak.size();
  }
  return true;
}

bool is_signoff_body(std::string_view body) {
  if (!body.starts_with(kSignoffBody)) return false;
  body.remove_prefix(kSignoffBody.size());
  return body.empty() || body.starts_with(kSignoffCommuneLead);
}

// The file_drop announcement of a perch's poll: exactly kind, path and from,
// empty body, sent by the perch it names to that perch's psyche, about that
// perch's drop file of the kind.
bool is_own_file_drop(const Envelope& env, std::string_view perch, std::string_view from) {
  if (env.attrs.size() != 4 || env.attrs[1].name != "kind" || env.attrs[2].name != "path" ||
      env.attrs[3].name != "from" || !env.body.empty()) {
    return false;
  }
  const std::string kind = common::event_attr_unescape(env.attrs[1].value);
  const std::string path = common::event_attr_unescape(env.attrs[2].value);
  const std::string named = common::event_attr_unescape(env.attrs[3].value);
  if (named != from || !common::id_validate::validate_agent_id(named).ok()) return false;
  if (perch != common::id_validate::psyche_perch_id(named)) return false;
  bool known_kind = false;
  for (std::string_view k : DROP_KINDS) known_kind = known_kind || k == kind;
  return known_kind && std::string_view(path).ends_with("/" + drop_file_name(named, kind));
}

}  // namespace

std::optional<std::string> parse_event_from_attr(std::string_view line) {
  const auto open = line.find(kEventOpen);
  if (open == std::string_view::npos) return std::nullopt;
  const auto attr = line.find(kFromAttr, open);
  if (attr == std::string_view::npos) return std::nullopt;
  const auto start = attr + kFromAttr.size();
  const auto quote = line.find('"', start);
  if (quote == std::string_view::npos || quote == start) return std::nullopt;
  return common::event_attr_unescape(line.substr(start, quote - start));
}

bool body_is_typed_event_envelope(std::string_view body) {
  return body.starts_with(kEventOpen) && body.ends_with(kEventClose);
}

bool body_skips_event_wrap(std::string_view body) { return body.starts_with(kPulseTrigger); }

std::string compose_file_drop_event(std::string_view kind, std::string_view path,
                                    std::string_view from) {
  return "<EVENT type=\"file_drop\" kind=\"" + event_attr_escape(kind) + "\" path=\"" +
         event_attr_escape(path) + "\" from=\"" + event_attr_escape(from) + "\"></EVENT>";
}

bool is_own_typed_envelope(std::string_view perch, std::string_view from, std::string_view body) {
  // A line feed would end the line, and any other control character would
  // reach the reader's terminal raw.
  if (common::has_raw_control(body)) return false;
  const auto env = parse_envelope(body);
  if (!env || env->attrs.front().name != "type") return false;
  const std::string_view type = env->attrs.front().value;
  if (type == "commune" || type == "echo_commune") return is_escaped_body(env->body);
  if (type == "init_signoff") return is_signoff_body(env->body);
  if (type == "file_drop") return is_own_file_drop(*env, perch, from);
  return false;
}

std::string format_event_line(std::string_view perch, std::string_view from,
                              std::string_view body) {
  // A pulse line is printed as it is only when it is one line without
  // markup or control characters: a line feed would let any sender add lines
  // of its own to the stream, the psyche wrapper looks for envelopes
  // anywhere in a line, and a terminal acts on control characters.
  const bool plain_pulse = body_skips_event_wrap(body) &&
                           body.find_first_of("<>") == std::string_view::npos &&
                           !common::has_raw_control(body);
  if (plain_pulse || is_own_typed_envelope(perch, from, body)) {
    return std::string(body);
  }
  return "<EVENT type=\"msg\" from=\"" + event_attr_escape(from) + "\">" + event_body_escape(body) +
         std::string(kEventClose);
}

Delivery split_delivery(std::string_view text, bool from_frame) {
  if (from_frame && text.ends_with('\n')) text.remove_suffix(1);
  const auto prefix = common::protocol::REPLY_TO_PREFIX;
  if (text.starts_with(prefix)) {
    const auto newline = text.find('\n', prefix.size());
    if (newline != std::string_view::npos) {
      const std::string_view sender = text.substr(prefix.size(), newline - prefix.size());
      // Only an id a perch could have names a sender; anything else (quotes,
      // markup, a blank) is text that someone put first in the body.
      if (common::id_validate::validate_agent_id(sender).ok()) {
        return Delivery{std::string(sender), std::string(text.substr(newline + 1))};
      }
    }
  }
  return Delivery{"", std::string(text)};
}

std::vector<std::string> delivery_lines(std::string_view text, bool from_frame,
                                        std::string_view perch) {
  const std::string clean = common::utf8::to_lossy(text);
  const Delivery delivery = split_delivery(clean, from_frame);
  return chunk_if_oversized(format_event_line(perch, delivery.from, delivery.body),
                            EVENT_LINE_THRESHOLD);
}

}  // namespace kiv::poll
