// The EVENT envelope: the one-line form in which poll prints every delivery.
//
//   <EVENT type="{type}" {name}="{value}" ...>{body}</EVENT>
//
// `type` is always the first attribute; values that can hold arbitrary text
// pass event_attr_escape, and the bodies of msg, commune and echo_commune
// envelopes pass event_body_escape, which leaves no line feed (and no other
// control character but the tab) in them. Lines
// longer than EVENT_LINE_THRESHOLD are split into EVENT-PART lines
// (event_chunk.h).
//
// Which bodies print as they are. Readers act on typed envelopes (the psyche
// wrapper reads a file named by a file_drop, ends itself on an init_signoff),
// and any local process can send any body, so a body passes unwrapped only
// when it has the exact form of an envelope that the system's own senders
// deliver as a message:
//   - commune and echo_commune: a well-formed open tag and a body escaped by
//     event_body_escape (no markup in it but "<br>");
//   - init_signoff: a well-formed open tag and the signoff body, "Signoff
//     initiated by Self", optionally followed by the final commune;
//   - file_drop: exactly the kind, path and from attributes, an empty body,
//     a `from` that is the delivery's sender, a receiving perch that is that
//     sender's psyche, and a path naming that sender's drop file of the kind.
// Everything else that looks like an envelope (a msg, an alarm, a file_drop
// sent anywhere else, two envelopes on one line) is wrapped in a msg envelope
// and escaped like any message. A PULSE_TRIGGER line also prints as it is
// when it holds no markup. A control character anywhere (but the tab) makes
// a body a message: a line feed would end the EVENT line for the stream's
// readers, and the others would act on a reader's terminal; escaped, they
// print as text ("&#x1B;").
//
// A delivery reaches poll either as a spool text or as a frame payload; both
// print the same line(s). Nothing here fails: predicates answer false and
// parsers answer with nothing for text that does not fit.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/messaging/event_escape.h"

namespace kiv::poll {

/// A delivery taken apart: its sender (empty when anonymous) and its body.
struct Delivery {
  std::string from;
  std::string body;
};

// The escapes live with the other shared helpers; poll keeps its names.
using common::event_attr_escape;
using common::event_body_escape;

/// The value of the first `from="` after the first "<EVENT " of `line`, up
/// to the next double quote, unescaped by event_attr_unescape; nothing when
/// there is none, the quote is not closed or the value is empty. "<br>" is
/// not turned back.
std::optional<std::string> parse_event_from_attr(std::string_view line);

/// True exactly when `body` starts with "<EVENT " and ends with "</EVENT>".
/// Only the shape: whether such a body prints as it is is
/// is_own_typed_envelope's answer.
bool body_is_typed_event_envelope(std::string_view body);

/// True when `body`, delivered by `from` to perch `perch`, is one of the
/// typed envelopes the system's own senders deliver (see the top of this
/// file) and prints as it is.
bool is_own_typed_envelope(std::string_view perch, std::string_view from, std::string_view body);

/// True exactly when `body` starts with "PULSE_TRIGGER".
bool body_skips_event_wrap(std::string_view body);

/// <EVENT type="file_drop" kind="{kind}" path="{path}" from="{from}"></EVENT>,
/// each value passed through event_attr_escape.
std::string compose_file_drop_event(std::string_view kind, std::string_view path,
                                    std::string_view from);

/// The line that perch `perch` prints for one body delivered by `from`,
/// before chunking: the body itself when it is a PULSE_TRIGGER line without
/// "<", ">" or control characters, or is_own_typed_envelope, else
/// <EVENT type="msg" from="{from}">{body}</EVENT> with both escaped.
std::string format_event_line(std::string_view perch, std::string_view from, std::string_view body);

/// Splits a delivery text: "__REPLY_TO__:" + sender + "\n" + body, or a bare
/// body from an anonymous sender. A frame payload (`from_frame`) carries one
/// closing line feed more, removed first. A text with the prefix but no line
/// feed, or whose sender is not a well-formed agent id
/// (id_validate::validate_agent_id), is a bare body: its first line then
/// stays part of the body, so a forged sender cannot hide.
Delivery split_delivery(std::string_view text, bool from_frame);

/// The lines perch `perch` prints for one delivery text, in order, without
/// line feeds: split_delivery, format_event_line, then chunk_if_oversized at
/// EVENT_LINE_THRESHOLD. Invalid UTF-8 is replaced by U+FFFD first, so the
/// stream stays text and a delivery prints the same way from either road.
std::vector<std::string> delivery_lines(std::string_view text, bool from_frame,
                                        std::string_view perch);

}  // namespace kiv::poll
