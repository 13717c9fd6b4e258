#include "live/wrapper/orphan.h"

#include <fmt/core.h>

#include <exception>
#include <system_error>

#include "common/core/fatal.h"
#include "common/home/kivery.h"
#include "common/home/types.h"
#include "common/ids/session_id.h"
#include "common/messaging/spool.h"
#include "common/platform/spawn.h"
#include "common/text/time.h"
#include "common/tracked/git.h"
#include "common/wrapper_shared/control_message.h"
#include "kiv/event_envelope.h"
#include "kiv/send.h"
#include "live/signoff.h"
#include "live/wrapper/control.h"
#include "live/wrapper/input_files.h"
#include "live/wrapper/lifecycle.h"
#include "live/wrapper/part_join.h"

namespace live::wrapper {

namespace fs = std::filesystem;

namespace {

std::int64_t wall_now_secs() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::seconds>(since).count();
}

// "300s", or "250ms" for a limit of no whole seconds.
std::string limit_text(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return fmt::format("{}s", limit.count() / 1000);
  return fmt::format("{}ms", limit.count());
}

void log_outcome(const WrapperState& state, const DispatchOutcome& outcome,
                 std::chrono::milliseconds limit) {
  switch (outcome.kind) {
    case DispatchOutcome::Kind::Captured:
      log(state, fmt::format("[ECHO-FIRE] orphan-path: exit={} stdout_bytes={} stderr_bytes={}",
                             outcome.exit_code, outcome.stdout_bytes, outcome.stderr_bytes));
      break;
    case DispatchOutcome::Kind::TimedOut:
      log(state, fmt::format("[ECHO-FIRE] orphan-path: timed out after {}, process group killed "
                             "stdout_bytes={} stderr_bytes={}; teardown goes on",
                             limit_text(limit), outcome.stdout_bytes, outcome.stderr_bytes));
      break;
    case DispatchOutcome::Kind::SpawnFailed:
      log(state, fmt::format("[ECHO-FIRE] orphan-path: spawn FAILED: {}", outcome.error));
      break;
  }
}

// The last echo commune of a gone Self, when its session is known.
void fire_last_echo_commune(const WrapperState& state, std::chrono::milliseconds limit) {
  const auto session = read_self_session_uuid_from_info(state.self_id);
  if (!session) {
    log(state, "[ECHO-FIRE] orphan-path: no Self info.json.session_id; skipping echo-commune");
    return;
  }
  log(state, fmt::format("[ECHO-FIRE] orphan-path: spawning _echo-commune --force (timeout {})",
                         limit_text(limit)));
  const auto outcome = dispatch_orphan_fire(
      state.exe, build_orphan_fire_args(*session, state.self_id, state.psyche_id), limit);
  log_outcome(state, outcome, limit);
}

// The init_signoff envelope into the psyche's inbox, only while the psyche
// is up; nothing the delivery does escapes.
void deliver_signoff(const WrapperState& state) {
  try {
    std::error_code ec;
    if (!fs::exists(common::kivery::ready_file(state.psyche_id), ec)) return;
    const std::string payload = live::signoff::compose_init_signoff_payload(
        common::time::format_rfc3339_local(wall_now_secs()), common::git::stamp(), std::nullopt);
    (void)kiv::send::deliver_body_anonymous(state.psyche_id, payload);
  } catch (const common::FatalError&) {
  } catch (const std::exception&) {
  }
}

// One spooled row as the inner poll would print it, EVENT-PART groups
// joined back: what the loop would have made of it.
std::string as_printed(const common::spool::SpoolRow& row, std::string_view psyche_id) {
  std::string printed;
  for (const auto& line : kiv::poll::delivery_lines(
           common::spool::delivery_text(row.from_id, row.body), false, psyche_id)) {
    printed.append(line).push_back('\n');
  }
  return join_event_parts(printed);
}

}  // namespace

std::optional<std::string> take_waiting_signoff(const WrapperState& state) {
  std::optional<std::string> input;
  std::size_t taken_rows = 0;
  // The rows up to the first signoff, when there is one; none otherwise.
  const auto up_to_signoff = [&](const std::vector<common::spool::SpoolRow>& rows) {
    std::string text;
    common::spool::Shown taken;
    for (const auto& row : rows) {
      const std::string printed = as_printed(row, state.psyche_id);
      text.append(printed);
      taken.shown.push_back(row.id);
      if (is_init_signoff_envelope(printed)) {
        // Saved for the final turn before the rows are marked: a kill from
        // here on leaves them twice (spool and record), never nowhere. The
        // record holds them as a stale signoff, so a next start hands them
        // to the psyche without being ended by them.
        const auto kept = fold_into_signoff(
            state.psyche_id, state.turn.input ? state.turn.input->delivery : std::string(), text);
        if (const auto& saved = kept.saved; !saved.ok()) {
          log(state, "[SIGNOFF] the waiting signoff stays in the spool: " +
                         record_not_written(saved.error()));
          return common::Result<common::spool::Shown>(common::spool::Shown{});
        }
        input = std::move(text);
        taken_rows = taken.shown.size();
        return common::Result<common::spool::Shown>(std::move(taken));
      }
    }
    return common::Result<common::spool::Shown>(common::spool::Shown{});
  };
  const auto taken =
      common::spool::show_pending(state.psyche_id, common::kivery::kivery_dir(), up_to_signoff);
  if (!taken.ok() || !input) return std::nullopt;
  log(state, fmt::format("Self is gone after a signoff that waited in the spool ({} message(s) "
                         "taken for the final turn)",
                         taken_rows));
  return input;
}

OrphanVerdict orphan_verdict(WrapperState& state, const Sleeper& sleep,
                             std::chrono::milliseconds fire_limit) {
  if (!self_gone(state.self_id)) return {};
  // A signoff sent while a turn ran stops the Self's perch before the
  // psyche has read it: that Self signed off, it did not vanish.
  if (auto final_input = take_waiting_signoff(state)) {
    return {OrphanVerdict::Kind::SignedOff, std::move(*final_input)};
  }
  if (check_orphan(state, sleep, fire_limit)) return {OrphanVerdict::Kind::SelfGone, {}};
  return {};
}

std::string debug_string(const DispatchOutcome& outcome) {
  switch (outcome.kind) {
    case DispatchOutcome::Kind::Captured:
      return fmt::format("Captured {{ exit_code: {}, stdout_bytes: {}, stderr_bytes: {} }}",
                         outcome.exit_code, outcome.stdout_bytes, outcome.stderr_bytes);
    case DispatchOutcome::Kind::TimedOut:
      return fmt::format("TimedOut {{ stdout_bytes: {}, stderr_bytes: {} }}", outcome.stdout_bytes,
                         outcome.stderr_bytes);
    case DispatchOutcome::Kind::SpawnFailed:
      return fmt::format("SpawnFailed(\"{}\")", outcome.error);
  }
  return {};
}

std::ostream& operator<<(std::ostream& out, const DispatchOutcome& outcome) {
  return out << debug_string(outcome);
}

bool self_gone(std::string_view self_id) {
  std::error_code ec;
  if (!fs::exists(common::kivery::ready_file(self_id), ec)) return true;
  // A pid alone may have passed to another process since: the parent counts
  // only with the start the record keeps, a record without one only while
  // the pid runs as this user.
  const auto info = common::types::read_info_in(common::kivery::perch_dir(self_id));
  if (!info) return false;
  if (info->parent_pid) return !common::types::recorded_parent_runs(*info);
  if (auto pid = info->pid.as_number()) {
    return !common::types::recorded_process_runs(*pid, std::nullopt);
  }
  return false;
}

std::optional<std::string> read_self_session_uuid_from_info(std::string_view self_id) {
  const auto info = common::types::read_info_in(common::kivery::perch_dir(self_id));
  if (!info || info->session_id.empty()) return std::nullopt;
  if (!common::session_id::is_uuid_shape(info->session_id)) return std::nullopt;
  return info->session_id;
}

std::vector<std::string> build_orphan_fire_args(std::string_view session_uuid,
                                                std::string_view self_id,
                                                std::string_view psyche_id) {
  return {"_echo-commune", "--force", std::string(session_uuid), std::string(self_id),
          std::string(psyche_id)};
}

DispatchOutcome dispatch_orphan_fire(const fs::path& exe, const std::vector<std::string>& args,
                                     std::chrono::milliseconds limit) {
  common::spawn::LimitedChild child;
  child.args = args;
  child.input = std::string();  // standard input reads as empty
  child.limit = limit;
  common::spawn::no_console_window(child);
  const auto run = common::spawn::spawn_capture_limited(exe, child);
  switch (run.end) {
    case common::spawn::LimitedRun::End::Exited:
      return DispatchOutcome::captured(run.output.exit_code, run.output.out.size(),
                                       run.output.err.size());
    case common::spawn::LimitedRun::End::TimedOut:
      return DispatchOutcome::timed_out(run.output.out.size(), run.output.err.size());
    case common::spawn::LimitedRun::End::StartFailed:
    case common::spawn::LimitedRun::End::IoFailed:
      break;
  }
  return DispatchOutcome::spawn_failed(run.error);
}

bool classify_orphan_return(bool still_gone) { return still_gone; }

bool check_orphan(WrapperState& state, const Sleeper& sleep, std::chrono::milliseconds fire_limit) {
  if (!self_gone(state.self_id)) return false;

  // At the first sight, so the psyche has its last brief even when the
  // Self comes back within the grace.
  fire_last_echo_commune(state, fire_limit);

  log(state,
      "Self parent session is gone (orphan detected via parent_pid), entering grace period "
      "before INIT_SIGNOFF");
  sleep(std::chrono::duration_cast<std::chrono::milliseconds>(ORPHAN_GRACE_PERIOD));

  const bool still_gone = self_gone(state.self_id);
  if (!still_gone) {
    log(state, "Self parent recovered during grace period, continuing normally");
    return classify_orphan_return(still_gone);
  }
  log(state, "Self parent confirmed gone after grace period, delivering INIT_SIGNOFF");
  deliver_signoff(state);
  return classify_orphan_return(still_gone);
}

}  // namespace live::wrapper
