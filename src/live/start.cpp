#include "live/start.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <system_error>
#include <thread>

#include "cli/dispatch.h"
#include "common/core/env.h"
#include "common/home/kivery.h"
#include "common/home/perch.h"
#include "common/home/types.h"
#include "common/ids/id_validate.h"
#include "common/ids/session_id.h"
#include "common/platform/file_lock.h"
#include "common/platform/private_fs.h"
#include "common/platform/process.h"
#include "common/text/time.h"
#include "common/tracked/tracked_session_log.h"
#include "common/wrapper_shared/handoff.h"
#include "common/wrapper_shared/turn_fault.h"
#include "common/wrapper_shared/wrapper_log.h"
#include "common/wrapper_shared/wrapper_state.h"
#include "kiv/file_drop.h"
#include "kiv/perch_process.h"
#include "kiv/poll.h"
#include "live/command_output.h"
#include "live/psyche_status.h"
#include "live/stop.h"
#include "live/wrapper_finder.h"

namespace live::start {

namespace fs = std::filesystem;
using common::types::InfoJson;
using common::types::PerchState;
using common::types::PidValue;

namespace {

constexpr const char* kPerchMode = "listen";

using live::command_output::write_all;

int fail(const std::string& message) {
  write_all(stderr, message + "\n");
  return 1;
}

void warn(const std::string& line) { write_all(stderr, line + "\n"); }

std::string command_name(common::agent_ids::BumpEvent event) {
  return event == common::agent_ids::BumpEvent::Revive ? "live revive" : "live start";
}

std::optional<std::string> current_dir_text() {
  std::error_code ec;
  const fs::path here = fs::current_path(ec);
  if (ec) return std::nullopt;
  return common::kivery::to_forward_slash(here);
}

// A record that keeps what the perch's old record knew, as `setup` does:
// "BUSY" until a poll serves the perch, unless the old record names a poll
// of ours that still runs.
InfoJson perch_record(const std::string& id, PerchState state,
                      std::optional<std::uint32_t> parent_pid, std::optional<std::string> cwd,
                      std::string session) {
  InfoJson info = InfoJson::create(id, kPerchMode, common::process::current_pid(),
                                   std::move(session), state, parent_pid, std::move(cwd));
  info.parent_start = common::types::start_of_parent(parent_pid);
  info.pid = PidValue::text("BUSY");
  if (auto old = common::kivery::read_info(id)) {
    info.parent_id = old->parent_id;
    info.agent_id = old->agent_id;
    if (old->cwd) info.cwd = old->cwd;
    info.project_history = old->project_history;
    if (auto pid = old->pid.as_number(); pid && kiv::perch_process::runs_our_executable(*pid)) {
      info.pid = old->pid;
    }
  }
  return info;
}

common::Status bring_up(const std::string& id, const InfoJson& info) {
  if (auto st = common::kivery::write_info(id, info); !st.ok()) {
    return common::Status::failure("cannot write the record of '" + id + "': " + st.error());
  }
  return common::kivery::write_ready_file(id);
}

common::Status set_up_perches(const std::string& id, const std::string& psyche_id) {
  // The psyche's perch is up before its wrapper runs, so a commune sent
  // meanwhile waits in its spool; the wrapper's inner poll then serves it.
  auto psyche = perch_record(psyche_id, PerchState::Psyche, std::nullopt, std::nullopt,
                             common::kivery::generate_session_id());
  if (auto st = bring_up(psyche_id, psyche); !st.ok()) return st;
  // The Self's perch belongs to the calling session: its Claude process is
  // what the wrapper watches to learn that the Self is gone.
  auto self = perch_record(
      id, PerchState::Live, common::types::get_parent_pid(), current_dir_text(),
      common::env::get_non_empty("KIV_SESSION_ID").value_or(common::kivery::generate_session_id()));
  self.state = PerchState::Live;
  return bring_up(id, self);
}

void remove_file(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

// Removes the pid file only while it still names `pid`: a newer start may
// have replaced it.
void remove_pid_file_naming(std::string_view id, std::uint32_t pid) {
  if (wrapper_finder::read_pid_file(id) == pid) remove_file(psyche_wrapper_pid_file(id));
}

std::uint32_t next_generation(std::string_view id) {
  const auto status = context::read_psyche_status(id);
  if (!status) return 1;
  const std::uint32_t gen = status->generation;
  return gen == std::numeric_limits<std::uint32_t>::max() ? gen : gen + 1;
}

// Why perch `id` is no live agent's: a Spine's or its Touch's perch,
// running or stopped, whose messages and record are theirs.
std::optional<std::string> supervisor_kind(const std::string& id) {
  const auto record = common::kivery::read_info(id);
  if (!record) return std::nullopt;
  if (record->state == PerchState::Spine) return std::string("a Spine's perch");
  if (record->state == PerchState::Touch) return std::string("the perch of a Spine's Touch");
  return std::nullopt;
}

// "<kind> up under process <pid>" when perch `id` is up, is not a
// psyche's, and its poll (or the Claude process its record names) still
// runs; nothing otherwise.
std::optional<std::string> holder_of_other_kind(const std::string& id) {
  const auto record = common::kivery::read_info(id);
  if (!record || record->state == PerchState::Psyche) return std::nullopt;
  std::error_code ec;
  if (!fs::exists(common::kivery::ready_file(id), ec)) return std::nullopt;
  const std::string kind = common::types::describe_perch_kind(record->state);
  if (const auto pid = record->pid.as_number(); pid && common::process::is_alive(*pid)) {
    return kind + " up under process " + std::to_string(*pid);
  }
  if (record->parent_pid && common::process::is_alive(*record->parent_pid)) {
    return kind + " up under the Claude process " + std::to_string(*record->parent_pid);
  }
  return std::nullopt;
}

// Why `id` may not name a live agent, from what it and its psyche's perch
// are; nothing when it may.
std::optional<std::string> refuse_perch_kind(const std::string& id, const std::string& psyche_id) {
  const auto record = common::kivery::read_info(id);
  if (id.ends_with(common::id_validate::PSYCHE_SUFFIX) ||
      (record && record->state == PerchState::Psyche)) {
    std::string line = "'" + id + "' is a psyche's inbox, not an agent id";
    if (id.ends_with(common::id_validate::PSYCHE_SUFFIX) &&
        id.size() > common::id_validate::PSYCHE_SUFFIX.size()) {
      const std::string self = id.substr(0, id.size() - common::id_validate::PSYCHE_SUFFIX.size());
      line += " (the psyche of '" + self + "'); to start that agent: kiv live start " + self;
    }
    return line;
  }
  if (const auto kind = supervisor_kind(id)) {
    return "'" + id + "' is " + *kind + "; a live agent needs an id of its own, so choose another";
  }
  if (const auto kind = supervisor_kind(psyche_id)) {
    return "'" + psyche_id + "', the perch of the psyche of '" + id + "', is " + *kind +
           "; choose another id";
  }
  // A perch of another kind under the psyche's id that something still
  // serves (another session's plain perch) is not the psyche's to take: its
  // poll would be ended and its messages fed to the psyche.
  if (const auto held = holder_of_other_kind(psyche_id)) {
    return "'" + psyche_id + "', the perch of the psyche of '" + id + "', is " + *held +
           "; choose another id";
  }
  return std::nullopt;
}

// The exit status of a request refused before anything is touched: an id
// that cannot name the agent and its psyche, or whose perches belong to
// another kind of process, or a period below the floor.
std::optional<int> check_request(const StartRequest& request, const std::string& command) {
  const std::string& id = request.id;
  if (!common::id_validate::validate_agent_id(id).ok()) return fail("INVALID_ID:" + id);
  const std::string psyche_id = common::id_validate::psyche_perch_id(id);
  if (!common::id_validate::validate_agent_id(psyche_id).ok()) {
    return fail("INVALID_ID:" + id + " (too long for its psyche perch '" + psyche_id + "')");
  }
  if (request.period.value_or(DEFAULT_PERIOD) < MIN_PERIOD) {
    warn("kiv: " + command + ": --period must be at least " + std::to_string(MIN_PERIOD) +
         " second (a pulse every 0 s would run one Claude turn after another)");
    return cli::EXIT_USAGE;
  }
  if (const auto refused = refuse_perch_kind(id, psyche_id)) {
    return fail("kiv: " + command + ": " + *refused);
  }
  return std::nullopt;
}

// The refusal of an id that another process holds: another session's Claude
// process, or a psyche wrapper (named as one, not as a Claude session).
int refuse_owner(const std::string& command, const std::string& id, std::uint32_t owner) {
  if (const auto wrapper = wrapper_finder::wrapper_at(owner)) {
    return fail("kiv: " + command + ": '" + id + "' is up under the psyche wrapper of '" +
                wrapper->self_id + "' (process " + std::to_string(owner) +
                "), not a Claude session; choose another id");
  }
  return fail("kiv: " + command + ": '" + id +
              "' is up under another live Claude session (process " + std::to_string(owner) +
              "); fork it under a new id instead: kiv live fork " + id + " <new_id>");
}

// The exit status of a start refused because the agent runs already: its
// wrapper runs, or its perch is up under another session.
std::optional<int> check_not_running(const std::string& id, const std::string& command) {
  if (const auto running = wrapper_finder::find_wrapper(id)) {
    return fail("kiv: " + command + ": '" + id +
                "' already has a running psyche wrapper (process " + std::to_string(*running) +
                "); 'kiv live revive " + id + "' restarts it");
  }
  if (const auto owner = owner_in_other_session(id)) return refuse_owner(command, id, *owner);
  return std::nullopt;
}

std::int64_t now_secs() { return static_cast<std::int64_t>(common::kivery::now_epoch_secs()); }

// Waits, up to FIRST_TURN_WAIT, for the psyche's first turn to end while
// wrapper `pid` of `id` runs; the turn's fault when a cause that trying
// again will not cure stopped it. A wrapper that reports no first turn
// (or one that outlives the wait) is not waited for further.
std::optional<common::turn_fault::TurnFault> wait_for_first_turn(const std::string& id,
                                                                 const std::string& psyche_id,
                                                                 std::uint32_t pid) {
  using common::turn_fault::FirstTurn;
  const auto deadline = std::chrono::steady_clock::now() + FIRST_TURN_WAIT;
  for (;;) {
    const auto fate = common::turn_fault::read_first_turn(psyche_id);
    if (!fate || fate->state == FirstTurn::State::Ended) return std::nullopt;
    if (fate->state == FirstTurn::State::Blocked) {
      return fate->fault.value_or(common::turn_fault::TurnFault{});
    }
    if (std::chrono::steady_clock::now() >= deadline || !wrapper_finder::is_wrapper_of(pid, id)) {
      return std::nullopt;
    }
    std::this_thread::sleep_for(FIRST_TURN_POLL);
  }
}

// Why the psyche that this start brought up is down again, when it is: a
// `live stop` (or the Self's signoff, or anything that ends the wrapper)
// came during the start's wait. The wrapper takes its perch down when it
// ends, and a stop takes it down before it ends the wrapper; a wrapper
// handed over to a newer build lives on under the pid file's process.
std::optional<std::string> down_during_start(const std::string& id, const std::string& psyche_id,
                                             std::uint32_t pid) {
  std::error_code ec;
  if (!fs::exists(common::kivery::ready_file(psyche_id), ec)) {
    return "its perch '" + psyche_id + "' was taken down";
  }
  if (!wrapper_finder::is_wrapper_of(pid, id) && !wrapper_finder::find_wrapper(id)) {
    return "its psyche wrapper (process " + std::to_string(pid) + ") ended";
  }
  return std::nullopt;
}

// The failure of a start whose psyche went down during its wait: whatever
// of it is left is ended, and no agent is announced.
int fail_stopped_during_start(const std::string& command, const std::string& id, std::uint32_t pid,
                              const std::string& why) {
  (void)stop::end_wrapper(id);
  remove_pid_file_naming(id, pid);
  return fail("kiv: " + command + ": the psyche of '" + id + "' was stopped while the start " +
              "waited for it (" + why + "); it is not running. To start it again: kiv " + command +
              " " + id);
}

// The one command the Self runs next: streaming its own perch, through KIV
// inside a Claude Code session; and again whenever the client ends the
// stream.
std::string next_step_line(const std::string& id) {
  const std::string kiv = common::env::get_non_empty("KIV") ? "$KIV" : "kiv";
  return "Next, stream the Self's perch (in Claude Code, under the Monitor tool): " + kiv +
         " poll " + id + " listen --live\n" + std::string(MONITOR_REARM_LINE);
}

// A revive of an id that never was a live agent would start a new one under
// a mistyped name: refused, as `reboot` refuses it. An agent is known by its
// running wrapper, its live record or the status file its start wrote.
std::optional<int> refuse_unknown_agent(const std::string& id) {
  if (wrapper_finder::find_wrapper(id)) return std::nullopt;
  const auto record = common::kivery::read_info(id);
  if (record && record->state == PerchState::Live) return std::nullopt;
  if (context::read_psyche_status(id)) return std::nullopt;
  if (!record) {
    return fail("kiv: live revive: no live agent '" + id +
                "' has been started; to start one: kiv live start " + id);
  }
  return fail("kiv: live revive: '" + id + "' is a " +
              std::string(common::types::to_text(record->state)) +
              " perch, not a live agent; to make it one: kiv live start " + id);
}

}  // namespace

fs::path psyche_wrapper_pid_file(std::string_view self_id) {
  return common::kivery::status_dir() / (".psyche-wrapper-" + std::string(self_id) + ".pid");
}

void emit_boot_trigger_after_spawn(std::string_view self_id, std::string_view psyche_id) {
  const std::uint32_t gen = [&] {
    const auto status = context::read_psyche_status(self_id);
    return status ? status->generation : 1u;
  }();
  if (auto sealed = common::tracked::seal_and_rotate(self_id, gen); !sealed.ok()) {
    warn("WARNING: sessions log seal failed for " + std::string(self_id) + " gen " +
         std::to_string(gen) + ": " + sealed.error().message() + " (continuing)");
  }
  for (int attempt = 1; attempt <= BOOT_STATE_READS; ++attempt) {
    const auto state = common::wrapper_state::read_wrapper_state(psyche_id);
    if (state && !state->session_uuid.empty()) {
      auto appended = common::tracked::append_session_entry(self_id, state->session_uuid, "boot");
      if (!appended.ok()) {
        warn("WARNING: sessions log boot append failed for " + std::string(self_id) + ": " +
             appended.error().message() + " (continuing)");
      }
      return;
    }
    if (attempt < BOOT_STATE_READS) std::this_thread::sleep_for(BOOT_STATE_INTERVAL);
  }
  warn("WARNING: wrapper-state.json missing or empty session_uuid for " + std::string(self_id) +
       " after " + std::to_string(BOOT_STATE_READS * BOOT_STATE_INTERVAL.count()) +
       "ms; skipping boot row");
}

void relocate_log_file(const fs::path& source, const fs::path& dest_dir, std::string_view name) {
  // Seen without following a link: a link in the log's place is not the log.
  std::error_code ec;
  const auto status = fs::symlink_status(source, ec);
  if (ec || status.type() != fs::file_type::regular) return;
  (void)common::private_fs::create_private_dirs(dest_dir);
  std::ifstream in(source, std::ios::binary);
  if (!in) return;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return;
  if (!common::private_fs::write_private_file(dest_dir / std::string(name), text).ok()) return;
  (void)common::private_fs::write_private_file(source, "");
}

std::string session_name_for(std::string_view self_id, std::uint32_t gen, std::int64_t epoch) {
  // "HH:MM:SS" of the local clock.
  const std::string time_of_day = common::time::format_local_time_of_day(epoch);
  return std::string(self_id) + "-psyche-" + std::to_string(gen) + "-" + time_of_day.substr(0, 2) +
         "-" + time_of_day.substr(3, 2);
}

std::optional<fs::path> wrapper_executable() {
#ifdef KIV_TEST_SEAMS
  if (auto exe = common::env::get_non_empty("KIV_TEST_PSYCHE_WRAPPER_EXE")) return fs::path(*exe);
#endif
  return common::process::self_exe();
}

common::spawn::EnvList wrapper_environment() {
  common::spawn::EnvList env;
  for (auto& [name, value] : common::spawn::caller_environment()) {
    if (common::spawn::env_key_eq(name, common::handoff::WRAPPER_HANDOFF_ENV) ||
        common::spawn::env_key_eq(name, common::handoff::UNDER_WRAPPER_ENV) ||
        common::spawn::env_key_eq(name, kiv::poll::HANDOFF_CHILD_ENV)) {
      continue;
    }
    env.emplace_back(std::move(name), std::move(value));
  }
  return env;
}

std::optional<std::uint32_t> owner_in_other_session(std::string_view id) {
  std::error_code ec;
  if (!fs::exists(common::kivery::ready_file(id), ec)) return std::nullopt;
  const auto record = common::kivery::read_info(id);
  if (!record) return std::nullopt;
  const auto session = common::env::get_non_empty("KIV_SESSION_ID");
  if (session && common::session_id::is_valid_session_id(*session) &&
      *session == record->session_id) {
    return std::nullopt;
  }
  std::optional<std::uint32_t> owner = record->parent_pid;
  if (!owner) {
    if (auto pid = record->pid.as_number(); pid && common::process::is_alive(*pid)) {
      owner = common::types::find_claude_ancestor(*pid);
    }
  }
  if (!owner || !common::process::is_alive(*owner)) return std::nullopt;
  if (common::types::get_parent_pid() == owner) return std::nullopt;
  return owner;
}

std::optional<int> preflight(const StartRequest& request, const std::string& command) {
  if (auto refused = check_request(request, command)) return refused;
  return check_not_running(request.id, command);
}

int start_live_agent(const StartRequest& request, WrapperLogPath wrapper_log) {
  const std::string command = command_name(request.event);
  const std::string& id = request.id;
  if (auto refused = check_request(request, command)) return *refused;
  const std::string psyche_id = common::id_validate::psyche_perch_id(id);
  const std::uint64_t period = request.period.value_or(DEFAULT_PERIOD);
  // The wrapper runs detached, where a refusal reaches no one: the folders
  // it needs are checked here, where the user reads the refusal.
  for (const auto& st : {common::wrapper_log::ensure_log_dir(id),
                         common::private_fs::ensure_private_dir(
                             common::kivery::nuq_home() / "pulses", "pulse directory")}) {
    if (!st.ok()) return fail("kiv: " + command + ": " + st.error());
  }

  auto lock = common::file_lock::FileLock::acquire(common::turn_fault::start_lock_path(id));
  if (!lock.ok()) {
    return fail("kiv: " + command + ": cannot lock the start of '" + id + "': " + lock.error());
  }
  if (auto refused = check_not_running(id, command)) return *refused;

  common::agent_ids::bump(common::agent_ids::agent_ids_path(), id, request.event);
  if (auto st = set_up_perches(id, psyche_id); !st.ok()) {
    return fail("kiv: " + command + ": " + st.error());
  }
  remove_file(common::wrapper_state::wrapper_state_path(psyche_id));
  common::turn_fault::clear_first_turn(psyche_id);
  const fs::path log = wrapper_log(id);
  relocate_log_file(log, log.parent_path() / "previous", log.filename().string());

  const std::uint32_t gen = next_generation(id);
  const std::int64_t started = now_secs();
  const std::string session_name = session_name_for(id, gen, started);
  const fs::path psyche_dir = common::kivery::perch_dir(psyche_id);
  const auto exe = wrapper_executable();
  if (!exe) {
    common::kivery::soft_stop_perch(psyche_dir, psyche_id);
    return fail("kiv: " + command + ": cannot find our own executable to start the psyche wrapper");
  }
  auto spawned = common::spawn::spawn_detached_no_inherit(
      *exe,
      {std::string(wrapper_finder::PSYCHE_WRAPPER_COMMAND), id, std::to_string(period),
       std::to_string(gen), session_name},
      wrapper_environment());
  if (!spawned.ok()) {
    common::kivery::soft_stop_perch(psyche_dir, psyche_id);
    return fail("kiv: " + command + ": cannot start the psyche wrapper of '" + id +
                "': " + spawned.error());
  }
  const std::uint32_t pid = *spawned;
  if (auto st =
          common::kivery::atomic_write_string(psyche_wrapper_pid_file(id), std::to_string(pid));
      !st.ok()) {
    warn("WARNING: psyche wrapper pid file not written for " + id + ": " + st.error());
  }

  emit_boot_trigger_after_spawn(id, psyche_id);

  if (std::error_code ec; !fs::exists(common::kivery::ready_file(psyche_id), ec)) {
    return fail_stopped_during_start(command, id, pid,
                                     "its perch '" + psyche_id + "' was taken down");
  }
  if (!wrapper_finder::is_wrapper_of(pid, id)) {
    common::kivery::soft_stop_perch(psyche_dir, psyche_id);
    remove_pid_file_naming(id, pid);
    std::error_code ec;
    const bool has_log = fs::file_size(log, ec) > 0 && !ec;
    return fail("kiv: " + command + ": the psyche wrapper of '" + id + "' (process " +
                std::to_string(pid) + ") ended right after its start; the psyche is stopped. " +
                (has_log ? "Its log: " + log.string()
                         : std::string("It left no log: this build may not include the psyche "
                                       "wrapper.")));
  }
  // A psyche whose turns cannot run is no started agent: the user learns
  // why here, not from a log, and the wrapper does not wait on in vain.
  if (const auto fault = wait_for_first_turn(id, psyche_id, pid)) {
    (void)stop::end_wrapper(id);
    remove_pid_file_naming(id, pid);
    return fail("kiv: " + command + ": the psyche of '" + id + "' cannot run its turns: " +
                fault->cause + ". To fix: " + fault->advice + ". The psyche is stopped.");
  }
  if (const auto why = down_during_start(id, psyche_id, pid)) {
    return fail_stopped_during_start(command, id, pid, *why);
  }
  // Written after the boot row, so that the seal above labelled the rows
  // before it with their own generation.
  context::write_psyche_status(
      id, context::PsycheStatus{gen, session_name, common::time::format_rfc3339_local(started)});
  write_all(stdout, "Started live agent '" + id + "': psyche wrapper process " +
                        std::to_string(pid) + ", generation " + std::to_string(gen) + ", session " +
                        session_name + ", pulse every " + std::to_string(period) + " s.\n");
  write_all(stdout, next_step_line(id));
  return std::ferror(stdout) ? 1 : 0;
}

int run_start(const cli::LiveCommands::Start& args, WrapperLogPath wrapper_log) {
  return start_live_agent({args.id, args.period, common::agent_ids::BumpEvent::Start}, wrapper_log);
}

int run_revive(const cli::LiveCommands::Revive& args, WrapperLogPath wrapper_log) {
  const StartRequest request{args.id, args.period, common::agent_ids::BumpEvent::Revive};
  const std::string command = command_name(request.event);
  if (auto refused = check_request(request, command)) return *refused;
  if (auto refused = refuse_unknown_agent(args.id)) return *refused;
  // Checked before the stop, which would take the other session's perch
  // down and so hide it from the start's own check.
  if (const auto owner = owner_in_other_session(args.id)) {
    return refuse_owner(command, args.id, *owner);
  }
  (void)stop::stop_live_agent(args.id);
  return start_live_agent(request, wrapper_log);
}

}  // namespace live::start
