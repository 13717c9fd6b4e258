// Putting split deliveries back together. The inner poll prints a delivery
// longer than the EVENT line threshold as a group of EVENT-PART lines
// (kiv/event_chunk.h), read here through the one part form of
// common/messaging/event_part.h:
//
//   <EVENT-PART seq="1/3" id="0a1b2c3d" type="msg" from="alice">chunk</EVENT-PART>
//   <EVENT-PART seq="2/3" id="0a1b2c3d">chunk</EVENT-PART>
//   <EVENT-PART seq="3/3" id="0a1b2c3d">chunk</EVENT-PART>
//
// The wrapper's tests (signoff, FIRE, file drop, the REPLY sender) look for
// the whole envelope, so before them each complete group becomes its
// envelope again: <EVENT type="msg" from="alice">{chunks in order}</EVENT>.
// Pure text work; nothing fails.
#pragma once

#include <string>
#include <string_view>

namespace live::wrapper {

/// `output` with every complete EVENT-PART group (one id; parts 1..n each
/// present once, all saying n) replaced, at the place of its first line,
/// by the envelope it was split from; its other lines are dropped. Lines
/// that are not parts, and the lines of incomplete or inconsistent groups,
/// stay as they are; so do the line feeds between the lines that stay.
std::string join_event_parts(std::string_view output);

}  // namespace live::wrapper
