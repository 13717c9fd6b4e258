/*
 * Decides on each call whether an echo commune is due, and starts one as a detached process. On
 * the cadence path the sentinel's existence and age become a verdict, which leads to nothing, a
 * shorter next pulse or a start. The forced path asks for no verdict and leaves the sentinel
 * alone. Both paths meet in fire_echo_commune_inner, which checks the session id, builds the
 * arguments and logs the outcome. Its result matters to the cadence: the sentinel is removed only
 * after a successful start, so a failed one is tried again on a later call.
 */
#include "live/wrapper/echo_fire.h"

#include <fmt/core.h>

#include <algorithm>
#include <system_error>

#include "common/home/perch.h"
#include "common/ids/session_id.h"
#include "common/platform/file_times.h"
#include "common/platform/spawn.h"
#include "live/wrapper/lifecycle.h"

namespace live::wrapper {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kCadenceTag = "[ECHO-CADENCE]";
constexpr std::string_view kForceTag = "[FIRE-EC]";

// A dangling link counts as absent. So does a path whose status cannot be read: its type is then
// not not_found, and only the test of ec turns it into false.
bool exists_following_links(const fs::path& path) {
  std::error_code ec;
  return fs::status(path, ec).type() != fs::file_type::not_found && !ec;
}

// The Self's current Claude session from its perch record, or nothing.
std::optional<std::string> self_session_id(const WrapperState& state) {
  auto record = common::kivery::read_info(state.self_id);
  // A record with an empty id is treated like no record, so callers have one case to handle.
  if (!record || record->session_id.empty()) return std::nullopt;
  return record->session_id;
}

}  // namespace

std::string debug_string(const EchoFireVerdict& verdict) {
  switch (verdict.kind) {
    case EchoFireVerdict::Kind::Fire:
      return "Fire";
    case EchoFireVerdict::Kind::SkipNoSentinel:
      return "SkipNoSentinel";
    case EchoFireVerdict::Kind::SkipSentinelFresh:
      break;
  }
  // The cast to floating-point seconds keeps the fraction, and the doubled braces print as single
  // ones.
  return fmt::format("SkipSentinelFresh {{ remaining: {}s }}",
                     std::chrono::duration<double>(verdict.remaining).count());
}

std::ostream& operator<<(std::ostream& out, const EchoFireVerdict& verdict) {
  return out << debug_string(verdict);
}

std::optional<SentinelAge> sentinel_age(const fs::path& path) {
  const auto created = common::file_times::creation_time(path);
  if (!created) return std::nullopt;
  const auto now = std::chrono::system_clock::now();
  // One created "in the future" (a clock set back) counts as old enough.
  if (*created > now) return SentinelAge::max();
  // The check above keeps this difference from being negative.
  return std::chrono::duration_cast<SentinelAge>(now - *created);
}

EchoFireVerdict decide_echo_fire(bool sentinel_exists, std::optional<SentinelAge> age,
                                 SentinelAge window) {
  if (!sentinel_exists) return EchoFireVerdict::no_sentinel();
  // An unknown age fires rather than waits. With a window of 900 s, an age of 900 s fires and one
  // of 600 s leaves 300 s, so the remainder below is always above zero.
  if (!age || *age >= window) return EchoFireVerdict::fire();
  return EchoFireVerdict::fresh(window - *age);
}

EchoFireVerdict evaluate_echo_fire(const fs::path& sentinel, SentinelAge window) {
  if (!exists_following_links(sentinel)) return EchoFireVerdict::no_sentinel();
  return decide_echo_fire(true, sentinel_age(sentinel), window);
}

bool should_fire(const fs::path& sentinel, SentinelAge window) {
  return evaluate_echo_fire(sentinel, window).kind == EchoFireVerdict::Kind::Fire;
}

std::uint64_t pulse_override_for(SentinelAge remaining, std::uint64_t period) {
  // Rounding down could end the poll just before the window is crossed: 200.1 s becomes 201, not
  // 200.
  const auto secs = std::chrono::ceil<std::chrono::seconds>(remaining).count();
  // A negative count is raised to 0 before the cast, since as an unsigned number it would wrap to
  // a huge one. With 13 s left the floor gives 60, which a period of 30 then cuts to 30.
  const auto floored =
      std::max<std::uint64_t>(static_cast<std::uint64_t>(std::max<long long>(secs, 0)),
                              static_cast<std::uint64_t>(SHORT_PULSE_FLOOR.count()));
  // Never longer than the period: a short period must not be stretched.
  return std::min(floored, period);
}

std::vector<std::string> build_inner_argv(std::string_view session_uuid, std::string_view self_id,
                                          std::string_view psyche_id, bool force,
                                          bool forward_to_self) {
  std::vector<std::string> args{"_echo-commune"};
  if (force) args.emplace_back("--force");
  if (forward_to_self) args.emplace_back("--forward-to-self");
  // The three ids are positional and follow the flags, so their order must match what the started
  // command expects.
  args.emplace_back(session_uuid);
  args.emplace_back(self_id);
  args.emplace_back(psyche_id);
  return args;
}

DetachedStart standard_detached_start() {
  return [](const fs::path& exe, const std::vector<std::string>& args) {
    // An empty list: the run gets the wrapper's environment (home, PATH,
    // Claude's configuration) as it is.
    return common::spawn::spawn_detached_no_inherit(exe, args, {});
  };
}

bool fire_echo_commune_inner(const WrapperState& state, std::string_view session_uuid, bool force,
                             bool forward_to_self, std::string_view tag,
                             const DetachedStart& start) {
  // Checked before anything is started. The log gives only the length of a refused id, not its
  // text.
  if (!common::session_id::is_uuid_shape(session_uuid)) {
    log(state, fmt::format("{} _echo-commune not started: the session id is not a Claude "
                           "session id ({} bytes)",
                           tag, session_uuid.size()));
    return false;
  }
  const auto started = start(state.exe, build_inner_argv(session_uuid, state.self_id,
                                                         state.psyche_id, force, forward_to_self));
  if (!started.ok()) {
    log(state, fmt::format("{} _echo-commune spawn failed: {}", tag, started.error()));
    return false;
  }
  log(state, fmt::format("{} _echo-commune started pid={}", tag, *started));
  // True says that the process was started, not that its run went well.
  return true;
}

void fire_echo_commune_if_due(WrapperState& state, const DetachedStart& start, SentinelAge window) {
  const fs::path sentinel = common::kivery::more_done_sentinel_path(state.self_id);
  const EchoFireVerdict verdict = evaluate_echo_fire(sentinel, window);
  switch (verdict.kind) {
    case EchoFireVerdict::Kind::SkipNoSentinel:
      return;
    case EchoFireVerdict::Kind::SkipSentinelFresh:
      // Set only while the sentinel is fresh; the other verdicts leave the override as it was.
      state.next_pulse_override = pulse_override_for(verdict.remaining, state.period);
      return;
    case EchoFireVerdict::Kind::Fire:
      break;
  }
  const auto session = self_session_id(state);
  if (!session) {
    log(state, fmt::format("{} echo commune due, but the record of {} names no session; skipped",
                           kCadenceTag, state.self_id));
    // The sentinel stays, so the commune is still due on the next call and starts once the record
    // names a session.
    return;
  }
  log(state, fmt::format("{} .more-done is due; firing the echo commune", kCadenceTag));
  if (!fire_echo_commune_inner(state, *session, false, false, kCadenceTag, start)) return;
  // The gate never resets itself: without this every later round would
  // fire again until the next idle notification.
  std::error_code ec;
  fs::remove(sentinel, ec);
}

void fire_echo_commune_force(WrapperState& state, std::string_view prior_uuid, bool forward_to_self,
                             std::string_view source, const DetachedStart& start) {
  log(state, fmt::format("{} spawning _echo-commune --force prior_session={} forward_to_self={} "
                         "source={}",
                         kForceTag, prior_uuid, forward_to_self, source));
  (void)fire_echo_commune_inner(state, prior_uuid, true, forward_to_self, kForceTag, start);
}

}  // namespace live::wrapper
