// When the wrapper starts an echo commune, and how. Two roads in:
//
// - the cadence: every round the wrapper ages the ".more-done" sentinel in
//   the psyche's perch, which the idle hook writes whenever the Self's
//   session goes idle. Once it is ECHO_COMMUNE_WINDOW old (or its age
//   cannot be told) the wrapper starts `_echo-commune` for the Self's
//   current session and removes the sentinel, so the next idle
//   notification opens a new window. While it is younger, the next inner
//   poll is shortened so the round after it comes about when the window is
//   crossed (never below SHORT_PULSE_FLOOR, never above the period);
// - the forced fire: a FIRE_ECHO_COMMUNE_NOW message after the Self's
//   session was cleared or compacted starts `_echo-commune --force` at once
//   for the session before the clear.
//
// Both start the run detached, with the wrapper's own environment, and never
// wait for it. The sentinel's age counts from its creation time (a
// rewrite does not reset it). A session id reaches the run's command line
// only in Claude's 8-4-4-4-12 form.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/result.h"
#include "live/wrapper/state.h"

namespace live::wrapper {

/// The least age of the sentinel before the cadence fires.
inline constexpr std::chrono::seconds ECHO_COMMUNE_WINDOW{900};
/// The shortest pulse interval the cadence asks for.
inline constexpr std::chrono::seconds SHORT_PULSE_FLOOR{60};

/// The age of a file; the largest value for one created in the future.
using SentinelAge = std::chrono::nanoseconds;

/// The cadence gate's verdict.
struct EchoFireVerdict {
  enum class Kind { Fire, SkipNoSentinel, SkipSentinelFresh };
  Kind kind = Kind::SkipNoSentinel;
  /// SkipSentinelFresh only: the time left until the window is crossed,
  /// above zero and at most the window.
  SentinelAge remaining{0};

  static EchoFireVerdict fire() { return {Kind::Fire, SentinelAge{0}}; }
  static EchoFireVerdict no_sentinel() { return {Kind::SkipNoSentinel, SentinelAge{0}}; }
  static EchoFireVerdict fresh(SentinelAge left) { return {Kind::SkipSentinelFresh, left}; }
  bool operator==(const EchoFireVerdict&) const = default;
};

/// "Fire", "SkipNoSentinel" or "SkipSentinelFresh { remaining: 12.5s }".
std::string debug_string(const EchoFireVerdict& verdict);
std::ostream& operator<<(std::ostream& out, const EchoFireVerdict& verdict);

/// How long ago the file at `path` (links followed) was created; nothing
/// when that cannot be told.
std::optional<SentinelAge> sentinel_age(const std::filesystem::path& path);

/// The gate on facts already gathered: no sentinel → SkipNoSentinel; no
/// age, or an age of at least `window` → Fire; else SkipSentinelFresh with
/// window − age.
EchoFireVerdict decide_echo_fire(bool sentinel_exists, std::optional<SentinelAge> age,
                                 SentinelAge window);

/// The gate on the sentinel at `sentinel`, read afresh.
EchoFireVerdict evaluate_echo_fire(const std::filesystem::path& sentinel, SentinelAge window);

/// True exactly when evaluate_echo_fire gives Fire.
bool should_fire(const std::filesystem::path& sentinel, SentinelAge window);

/// The pulse interval the cadence asks for while the sentinel is fresh:
/// `remaining` rounded up to whole seconds, at least SHORT_PULSE_FLOOR, at
/// most `period`.
std::uint64_t pulse_override_for(SentinelAge remaining, std::uint64_t period);

/// "_echo-commune", "--force" when `force`, "--forward-to-self" when
/// `forward_to_self`, then the session id, the Self's id and the psyche's.
std::vector<std::string> build_inner_argv(std::string_view session_uuid, std::string_view self_id,
                                          std::string_view psyche_id, bool force,
                                          bool forward_to_self);

/// Starts `exe` with arguments detached; its process id or the error.
using DetachedStart = std::function<common::Result<std::uint32_t>(
    const std::filesystem::path& exe, const std::vector<std::string>& args)>;

/// The real detached start, inheriting the wrapper's environment.
DetachedStart standard_detached_start();

/// Starts `_echo-commune` (build_inner_argv) from the wrapper's own
/// executable, detached. True when it started; a failure is logged under
/// `tag`. A session id not in Claude's form is refused (logged).
bool fire_echo_commune_inner(const WrapperState& state, std::string_view session_uuid, bool force,
                             bool forward_to_self, std::string_view tag,
                             const DetachedStart& start);

/// The cadence, once per round (see the header comment); `window` is
/// ECHO_COMMUNE_WINDOW but for tests.
void fire_echo_commune_if_due(WrapperState& state, const DetachedStart& start,
                              SentinelAge window = ECHO_COMMUNE_WINDOW);

/// The forced fire for `prior_uuid`; `source` ("clear", "compact") is only
/// logged.
void fire_echo_commune_force(WrapperState& state, std::string_view prior_uuid, bool forward_to_self,
                             std::string_view source, const DetachedStart& start);

}  // namespace live::wrapper
