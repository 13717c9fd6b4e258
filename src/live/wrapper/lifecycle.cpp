#include "live/wrapper/lifecycle.h"

#include <fmt/core.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <system_error>
#include <vector>

#include "common/core/env.h"
#include "common/home/file_read.h"
#include "common/home/kivery.h"
#include "common/home/perch.h"
#include "common/ids/id_validate.h"
#include "common/messaging/spool.h"
#include "common/platform/process.h"
#include "common/wrapper_shared/control_message.h"
#include "common/wrapper_shared/handoff.h"
#include "common/wrapper_shared/wrapper_log.h"
#include "common/wrapper_shared/wrapper_state.h"
#include "live/start.h"
#include "live/wrapper/control.h"
#include "live/wrapper/input_files.h"

namespace live::wrapper {

namespace fs = std::filesystem;

namespace {

std::int64_t wall_now_secs() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  return std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

}  // namespace

common::Status validate_wrapper_args(std::string_view self_id, std::uint64_t period) {
  if (auto check = common::id_validate::validate_agent_id(self_id); !check.ok()) {
    return check.status();
  }
  if (self_id.size() > MAX_SELF_ID_LEN) {
    return common::Status::failure(
        fmt::format("SELF_ID '{}' is too long: at most {} characters, so that '{}-psyche' stays a "
                    "valid agent id",
                    self_id, MAX_SELF_ID_LEN, self_id));
  }
  if (period == 0) return common::Status::failure("PERIOD must be at least 1 second");
  return common::Status::success();
}

fs::path wrapper_log_path(std::string_view self_id) {
  return common::wrapper_log::wrapper_log_path(self_id);
}

bool started_by_handoff() {
  return common::env::get(common::handoff::WRAPPER_HANDOFF_ENV) == std::optional<std::string>("1");
}

WrapperState new_state(const std::string& self_id, std::uint64_t period, std::uint32_t gen,
                       const std::string& session_name) {
  WrapperState state;
  state.self_id = self_id;
  state.psyche_id = self_id + "-psyche";
  state.period = period;
  state.gen = gen;
  state.session_name = session_name;
  state.log_path = wrapper_log_path(self_id);
  // Children start from the running image itself: the path we were started
  // from may name a newer build by now, or nothing (its version directory
  // removed), and an inner poll that cannot start ends the psyche.
  state.exe = common::process::RUNNING_IMAGE;
  state.last_fresh_launch = MonotonicClock::now();

  if (!started_by_handoff()) return state;
  const fs::path path = common::wrapper_state::wrapper_state_path(state.psyche_id);
  const auto handed = common::wrapper_state::load_and_delete(path);
  if (!handed) return state;
  state.session_uuid = handed->session_uuid;
  state.gen = handed->gen;
  state.last_fresh_launch = epoch_to_instant(handed->last_fresh_launch_epoch);
  state.hydrated_from_handoff = true;
  // live start and live signoff read the session from the same file.
  (void)common::wrapper_state::write_atomic(path, *handed);
  return state;
}

void log(const WrapperState& state, std::string_view message) {
  common::wrapper_log::append_line(state.log_path, message);
}

namespace {

// Runs `step` until it answers no error: each failure goes to `hold`, which
// waits and says whether to try again. False when it gave up (a stop, or no
// hold to wait in: the failure is logged as `what` then).
template <typename Step>
bool until_done(const WrapperState& state, const StartHold& hold, Step step) {
  for (;;) {
    const std::optional<std::string> failed = step();
    if (!failed) return true;
    if (!hold) {
      log(state, *failed);
      return false;
    }
    if (!hold(*failed)) return false;
  }
}

}  // namespace

std::optional<std::vector<std::int64_t>> waiting_signoff_ids(const WrapperState& state,
                                                             const StartHold& hold) {
  std::vector<std::int64_t> ids;
  const bool read = until_done(state, hold, [&]() -> std::optional<std::string> {
    const auto rows = common::spool::peek_all(state.psyche_id, common::kivery::kivery_dir());
    if (!rows.ok()) return "the spool could not be read for its waiting signoffs: " + rows.error();
    ids.clear();
    for (const auto& row : *rows) {
      if (is_init_signoff_envelope(row.body)) ids.push_back(row.id);
    }
    return std::nullopt;
  });
  if (!read) return std::nullopt;
  return ids;
}

bool drain_stale_init_signoffs(WrapperState& state, const std::vector<std::int64_t>& stale,
                               const StartHold& hold) {
  if (stale.empty()) return true;
  const fs::path kdir = common::kivery::kivery_dir();
  std::vector<common::spool::SpoolRow> rows;
  std::vector<std::int64_t> picked;
  if (!until_done(state, hold, [&]() -> std::optional<std::string> {
        auto peeked = common::spool::peek_all(state.psyche_id, kdir);
        if (!peeked.ok())
          return "the spool could not be read for its stale signoffs: " + peeked.error();
        rows = std::move(*peeked);
        return std::nullopt;
      })) {
    return false;
  }
  for (const auto& row : rows) {
    if (std::find(stale.begin(), stale.end(), row.id) == stale.end()) continue;
    if (is_init_signoff_envelope(row.body)) picked.push_back(row.id);
  }
  if (picked.empty()) return true;
  // Claimed before they are kept: a row another reader took since the peek
  // is not kept a second time, and a wrapper killed before the marks hands
  // its claim back.
  std::optional<common::spool::Claim> claim;
  if (!until_done(state, hold, [&]() -> std::optional<std::string> {
        auto claimed = common::spool::claim_rows(state.psyche_id, kdir, picked);
        if (!claimed.ok()) return "the stale signoffs could not be claimed: " + claimed.error();
        claim.emplace(std::move(*claimed));
        return std::nullopt;
      })) {
    return false;
  }
  if (claim->rows().empty()) return true;
  std::vector<std::int64_t> taken;
  std::string kept;
  for (const auto& row : rows) {
    const auto& claimed = claim->rows();
    if (std::find_if(claimed.begin(), claimed.end(),
                     [&](const auto& c) { return c.id == row.id; }) == claimed.end()) {
      continue;
    }
    taken.push_back(row.id);
    kept = fold_inputs(kept, common::control_message::as_stale_signoff(row.body));
  }
  if (taken.empty()) return true;
  // Left in the spool unmarked, they would reach the loop as current
  // signoffs: the record is held until written, then each mark.
  if (!until_done(state, hold, [&]() -> std::optional<std::string> {
        auto saved = fold_stale_signoffs(state.psyche_id, kept);
        if (!saved.ok()) {
          return fmt::format(
              "{} stale signoff(s) wait in the spool: pending-turn.json could not "
              "be written: {}",
              taken.size(), saved.error());
        }
        return std::nullopt;
      })) {
    return false;
  }
  for (std::size_t i = 0; i < claim->rows().size(); ++i) {
    if (!until_done(state, hold, [&]() -> std::optional<std::string> {
          auto marked = claim->mark_delivered(i);
          if (!marked.ok()) {
            return "a stale signoff kept for the next turn could not be marked in the spool: " +
                   marked.error();
          }
          return std::nullopt;
        })) {
      return false;
    }
  }
  log(state, fmt::format("discarded {} stale INIT_SIGNOFF(s) from spool for {}", taken.size(),
                         state.psyche_id));
  log(state, fmt::format("[SIGNOFF] what they said ({} bytes) goes to the psyche's next turn as "
                         "{}; this wrapper goes on",
                         kept.size(), common::control_message::STALE_SIGNOFF_TYPE));
  return true;
}

bool stale_saved_signoffs(WrapperState& state, const StartHold& hold) {
  return until_done(state, hold, [&]() -> std::optional<std::string> {
    const StaleMarks marked = mark_signoffs_stale(state.psyche_id);
    if (!marked.pending.ok()) {
      return "pending-turn.json " + marked.pending.error();
    }
    if (!marked.taken.ok()) {
      return "taken-inputs.json " + marked.taken.error();
    }
    return std::nullopt;
  });
}

MonotonicClock::time_point epoch_to_instant(std::int64_t epoch, MonotonicClock::time_point mono_now,
                                            std::int64_t wall_now) {
  if (epoch >= wall_now) return mono_now;
  // wall_now > epoch here; the difference overflows only for epochs near
  // the bottom of the range.
  if (epoch < 0 && wall_now > std::numeric_limits<std::int64_t>::max() + epoch) return mono_now;
  const std::int64_t age = wall_now - epoch;
  const auto since_origin =
      std::chrono::duration_cast<std::chrono::seconds>(mono_now.time_since_epoch()).count();
  if (age > since_origin) return mono_now;  // before the monotonic clock's origin
  return mono_now - std::chrono::seconds(age);
}

std::int64_t instant_to_epoch(MonotonicClock::time_point instant,
                              MonotonicClock::time_point mono_now, std::int64_t wall_now) {
  // An instant not yet reached has no time passed since it.
  const auto elapsed = std::max<std::int64_t>(
      0, std::chrono::duration_cast<std::chrono::seconds>(mono_now - instant).count());
  return wall_now - elapsed;
}

MonotonicClock::time_point epoch_to_instant(std::int64_t epoch) {
  return epoch_to_instant(epoch, MonotonicClock::now(), wall_now_secs());
}

std::int64_t instant_to_epoch(MonotonicClock::time_point instant) {
  return instant_to_epoch(instant, MonotonicClock::now(), wall_now_secs());
}

common::Status write_pid_file(const WrapperState& state) {
  return common::kivery::atomic_write_string(live::start::psyche_wrapper_pid_file(state.self_id),
                                             std::to_string(common::process::current_pid()));
}

void cleanup(const WrapperState& state) {
  common::kivery::soft_stop_perch(common::kivery::perch_dir(state.psyche_id), state.psyche_id);
  // A pid file that names another process belongs to a wrapper started
  // since (a new live start); it is not ours to remove.
  const fs::path pid_file = live::start::psyche_wrapper_pid_file(state.self_id);
  const auto text = common::file_read::read_file(pid_file);
  if (text && *text == std::to_string(common::process::current_pid())) {
    std::error_code ec;
    fs::remove(pid_file, ec);
  }
}

}  // namespace live::wrapper
