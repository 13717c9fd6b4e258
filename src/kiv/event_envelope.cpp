#include "kiv/event_envelope.h"

#include "common/protocol.h"
#include "common/utf8.h"
#include "kiv/event_chunk.h"

namespace kiv::poll {

namespace {

constexpr std::string_view kEventOpen = "<EVENT ";
constexpr std::string_view kEventClose = "</EVENT>";
constexpr std::string_view kPulseTrigger = "PULSE_TRIGGER";
constexpr std::string_view kFromAttr = "from=\"";

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  for (auto hit = s.find(from); hit != std::string::npos; hit = s.find(from, pos)) {
    out.append(s, pos, hit - pos);
    out += to;
    pos = hit + from.size();
  }
  out.append(s, pos, std::string::npos);
  s = std::move(out);
}

std::string unescape_attr(std::string_view value) {
  std::string s(value);
  replace_all(s, "&lt;", "<");
  replace_all(s, "&gt;", ">");
  replace_all(s, "&quot;", "\"");
  // Last, so that "&amp;lt;" comes back as the text "&lt;".
  replace_all(s, "&amp;", "&");
  return s;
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
  return unescape_attr(line.substr(start, quote - start));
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

std::string format_event_line(std::string_view from, std::string_view body) {
  // A body is printed as it is only when it is one line: a line break in it
  // would let any sender add lines of its own (a forged EVENT) to the stream.
  const bool one_line = body.find_first_of("\r\n") == std::string_view::npos;
  if (one_line && (body_skips_event_wrap(body) || body_is_typed_event_envelope(body))) {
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
      return Delivery{std::string(text.substr(prefix.size(), newline - prefix.size())),
                      std::string(text.substr(newline + 1))};
    }
  }
  return Delivery{"", std::string(text)};
}

std::vector<std::string> delivery_lines(std::string_view text, bool from_frame) {
  const std::string clean = common::utf8::to_lossy(text);
  const Delivery delivery = split_delivery(clean, from_frame);
  return chunk_if_oversized(format_event_line(delivery.from, delivery.body), EVENT_LINE_THRESHOLD);
}

}  // namespace kiv::poll
