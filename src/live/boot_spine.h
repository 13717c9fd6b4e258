// The Spine supervisor's side of psyche-dead reports. The Touch, the Spine's
// health-check loop, tells the Spine that a live agent's psyche wrapper has
// died with an ordinary message whose body is "PSYCHE_DEAD: " followed by the
// psyche's perch id (`<self_id>-psyche`). The Spine may see that body bare or
// inside the message envelope its poll prints:
//
//   <EVENT type="msg" from="<touch id>">PSYCHE_DEAD: <psyche id></EVENT>
//
// Any process of the user can send such a message, so the id read here is a
// claim to check, never a fact.
#pragma once

#include <optional>
#include <string_view>

namespace live::boot_spine {

/// The marker that opens a psyche-dead report: upper case, one blank after
/// the colon.
inline constexpr std::string_view PSYCHE_DEAD_MARKER = "PSYCHE_DEAD: ";

/// The psyche id of the first psyche-dead report in `text`: what follows the
/// first marker, up to the first "<" (a closing tag or an escaped "<br>") or
/// line feed, with white space trimmed at both ends. Nothing when there is no
/// marker, nothing follows it, or the id holds anything but ASCII letters,
/// digits, "-" and "_". The answer is a part of `text`.
std::optional<std::string_view> extract_psyche_dead_id(std::string_view text);

}  // namespace live::boot_spine
