// The EVENT envelope: the one-line form in which poll prints every delivery.
//
//   <EVENT type="{type}" {name}="{value}" ...>{body}</EVENT>
//
// `type` is always the first attribute; values that can hold arbitrary text
// pass event_attr_escape, and the bodies of msg, commune and echo_commune
// envelopes pass event_body_escape, which leaves no line feed in them. A
// delivery whose body is already a typed envelope, or a PULSE_TRIGGER line,
// is printed as it is; any other body is wrapped in a msg envelope naming its
// sender. Lines longer than EVENT_LINE_THRESHOLD are then split into
// EVENT-PART lines (event_chunk.h).
//
// A delivery reaches poll either as a spool text or as a frame payload; both
// print the same line(s). Nothing here fails: predicates answer false and
// parsers answer with nothing for text that does not fit.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/event_escape.h"

namespace kiv::poll {

/// A delivery taken apart: its sender (empty when anonymous) and its body.
struct Delivery {
  std::string from;
  std::string body;
};

// The escapes live with the other shared helpers; poll keeps its names.
using common::event_attr_escape;
using common::event_body_escape;

/// The unescaped value of the first `from="` after the first "<EVENT " of
/// `line`, up to the next double quote; nothing when there is none, the quote
/// is not closed or the value is empty. "<br>" is not turned back.
std::optional<std::string> parse_event_from_attr(std::string_view line);

/// True exactly when `body` starts with "<EVENT " and ends with "</EVENT>".
bool body_is_typed_event_envelope(std::string_view body);

/// True exactly when `body` starts with "PULSE_TRIGGER".
bool body_skips_event_wrap(std::string_view body);

/// <EVENT type="file_drop" kind="{kind}" path="{path}" from="{from}"></EVENT>,
/// each value passed through event_attr_escape.
std::string compose_file_drop_event(std::string_view kind, std::string_view path,
                                    std::string_view from);

/// The line for one delivered body before chunking: the body itself when it
/// is a PULSE_TRIGGER line or a typed envelope, else
/// <EVENT type="msg" from="{from}">{body}</EVENT> with both escaped.
std::string format_event_line(std::string_view from, std::string_view body);

/// Splits a delivery text: "__REPLY_TO__:" + sender + "\n" + body, or a bare
/// body from an anonymous sender. A frame payload (`from_frame`) carries one
/// closing line feed more, removed first. A text with the prefix but no line
/// feed is a bare body.
Delivery split_delivery(std::string_view text, bool from_frame);

/// The lines poll prints for one delivery text, in order, without line
/// feeds: split_delivery, format_event_line, then chunk_if_oversized at
/// EVENT_LINE_THRESHOLD. Invalid UTF-8 is replaced by U+FFFD first, so the
/// stream stays text and a delivery prints the same way from either road.
std::vector<std::string> delivery_lines(std::string_view text, bool from_frame);

}  // namespace kiv::poll
