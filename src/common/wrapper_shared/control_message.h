// The two control messages a psyche's wrapper acts on, as texts every layer
// can test: the session hooks build one and must never look like the other,
// the wrapper recognises both.
#pragma once

#include <string>
#include <string_view>

namespace common::control_message {

/// Every FIRE_ECHO_COMMUNE_NOW message begins with this; the wrapper looks
/// for it (in any letter case).
inline constexpr std::string_view FIRE_ECHO_COMMUNE_NOW_PREFIX =
    "FIRE_ECHO_COMMUNE_NOW prior_session=";

/// True when `text` holds an init_signoff envelope's opening mark anywhere,
/// in any letter case: what ends a psyche.
bool is_init_signoff_envelope(std::string_view text);

/// The type a signoff is handed to the psyche under when it can no longer
/// end the wrapper it was sent to: one found waiting when a new wrapper
/// starts, or one whose final turns all failed. The psyche keeps what it
/// says; the wrapper goes on.
inline constexpr std::string_view STALE_SIGNOFF_TYPE = "stale_signoff";

/// `text` with every init_signoff opening mark (any letter case) written as
/// `<EVENT type="stale_signoff"`, so that is_init_signoff_envelope no longer
/// holds for it; everything else unchanged.
std::string as_stale_signoff(std::string_view text);

}  // namespace common::control_message
