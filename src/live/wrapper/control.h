// The two messages to the psyche's perch that are orders to the wrapper
// itself rather than something for the psyche to answer:
//
//   init_signoff, a typed envelope (composed by the live agents' signoff),
//   recognised by its mark `<event type="init_signoff"` in any letter case,
//   wherever it stands in a delivery:
//     <EVENT type="init_signoff" timestamp="..." machine="..." ...>...</EVENT>
//
//   FIRE_ECHO_COMMUNE_NOW, one line sent by the session-start hook after the
//   Self's session was cleared or compacted, bare or wrapped in a msg EVENT:
//     FIRE_ECHO_COMMUNE_NOW prior_session=<uuid> forward_to_self=<true|false>
//         source=<clear|compact>
//
// The hooks use the same tests (is_init_signoff_envelope, is_uuid_shape and
// FIRE_ECHO_COMMUNE_NOW_PREFIX) on their side. Everything here is pure except
// the FIRE arm, which acts only through the FireDispatcher it is given.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/ids/session_id.h"
#include "common/wrapper_shared/control_message.h"

namespace live::wrapper {

using common::control_message::FIRE_ECHO_COMMUNE_NOW_PREFIX;
using common::control_message::is_init_signoff_envelope;
using common::session_id::is_uuid_shape;

/// A parsed FIRE_ECHO_COMMUNE_NOW message.
struct FireEchoCommuneNow {
  std::string prior_session;  ///< as written, letter case kept
  bool forward_to_self = false;
  std::string source;  ///< "clear" or "compact"
  bool operator==(const FireEchoCommuneNow&) const = default;
};

/// How the FIRE arm acts: fire the echo commune, and write a log line.
class FireDispatcher {
 public:
  virtual ~FireDispatcher() = default;
  /// Fires the echo commune for `prior_session` at once.
  virtual void dispatch_force(const std::string& prior_session, bool forward_to_self,
                              const std::string& source) = 0;
  /// Writes one line to the wrapper's log.
  virtual void log_line(const std::string& text) = 0;
};

/// The message after the first "fire_echo_commune_now" (any case) of
/// `text`, up to the next "<" or the end, split at Unicode white space into
/// key=value words; nothing unless prior_session (uuid-shaped),
/// forward_to_self (true/false) and source (clear/compact) are all present
/// and no value of these keys is bad. Other words are ignored; a repeated
/// key keeps its last value.
std::optional<FireEchoCommuneNow> parse_fire_echo_commune_now(std::string_view text);

/// The loop's FIRE arm: false at once (nothing logged) when the delivery
/// does not contain the prefix; otherwise logs its receipt and, when the
/// message parses, dispatches it once and answers true. A message that
/// does not parse is logged by its length and answered false, so that it
/// reaches the psyche as an ordinary message.
bool handle_fire_echo_commune_arm(FireDispatcher& dispatcher, std::string_view delivery);

}  // namespace live::wrapper
