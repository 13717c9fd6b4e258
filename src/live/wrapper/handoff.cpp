/*
 * Saves this wrapper's state to disk, starts another executable as its successor and polls for
 * proof that the successor has taken over. hand_over fixes the order: write the state, open that
 * file and note its identity, start the process, then watch. With proof in time, the pid file is
 * set to the successor's pid; without it, the successor's processes are ended, state and pid file
 * are written again for this process and the build goes into HandoffBackoff.
 * perform_wrapper_handoff adds the exit. Process start, environment, sleep and clock come through
 * HandoffWorld, so the waiting can run on a substituted clock.
 */
#include "live/wrapper/handoff.h"

#include <fmt/core.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "common/home/kivery.h"
#include "common/platform/process.h"
#include "common/process/process_tree.h"
#include "common/wrapper_shared/handoff.h"
#include "common/wrapper_shared/wrapper_state.h"
#include "live/start.h"
#include "live/wrapper/lifecycle.h"
#include "live/wrapper_finder.h"

namespace live::wrapper {

namespace fs = std::filesystem;
using common::file_identity::FileIdentity;
using common::file_identity::HeldFile;

namespace {

constexpr std::chrono::milliseconds kVerifyStep{25};
// How long an ended successor (and what it started) gets for SIGTERM.
constexpr std::chrono::milliseconds kEndGrace{1000};

// True once the file at `path` is another one than `before` (which is held
// open, so its inode number stays taken); any file counts when there was
// none before.
bool replaced(const fs::path& path, const std::optional<FileIdentity>& before) {
  // No identity, for instance while the state file is gone between being consumed and being
  // written again, is not yet proof. took_over simply looks again on its next round.
  const auto now = common::file_identity::identity_of(path);
  if (!now) return false;
  if (!before.has_value()) return true;
  return !now->same_file(before.value());
}

// Waits, up to the window, until the successor `pid` shows that it took
// over: it replaced the state file, or the pid file names it.
bool took_over(const WrapperState& state, std::uint32_t pid, const fs::path& state_path,
               const std::optional<FileIdentity>& before, const HandoffWorld& world) {
  // Either sign is enough. The pid is wrapped in an optional so that a pid file without a usable
  // number compares unequal instead of matching by accident.
  const auto shows = [&] {
    return replaced(state_path, before) ||
           live::wrapper_finder::read_pid_file(state.self_id) == std::optional<std::uint32_t>(pid);
  };
  // The loop looks for proof before it checks the deadline, so even a window of zero gets one
  // look. With the default 5 s and steps of 25 ms there are at most about 200 rounds.
  const auto deadline = world.now() + world.verify_window;
  for (;;) {
    if (shows()) return true;
    // One more look after its end: it may have taken over and ended since.
    if (!common::process::is_alive(pid)) return shows();
    if (world.now() >= deadline) return false;
    world.sleep(kVerifyStep);
  }
}

// Ends the successor and whatever it started; true when none of them runs.
bool end_successor(std::uint32_t pid) {
  const auto root = common::process_tree::identify(pid);
  // With no identity to work from, the answer rests on the pid alone: a process that is already
  // gone counts as ended.
  if (!root) return !common::process::is_alive(pid);
  std::vector<common::process_tree::ProcessIdentity> all{*root};
  const auto below = common::process_tree::descendants_of(*root);
  all.insert(all.end(), below.begin(), below.end());
  return common::process_tree::end_processes(all, kEndGrace);
}

}  // namespace

// The end is exclusive: at exactly `until` the build may be tried again. Expired entries stay in
// the list, because their length is what the next failure doubles.
bool HandoffBackoff::skips(const FileIdentity& build, MonotonicClock::time_point now) const {
  return std::any_of(entries_.begin(), entries_.end(),
                     [&](const Entry& e) { return e.build == build && now < e.until; });
}

std::chrono::seconds HandoffBackoff::record_failure(const FileIdentity& build,
                                                    MonotonicClock::time_point now) {
  const std::chrono::seconds max = HANDOFF_BACKOFF_MAX;
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [&](const Entry& e) { return e.build == build; });
  // A length of zero marks an entry without a back-off so far. The iterator is taken anew because
  // push_back may move the entries.
  if (it == entries_.end()) {
    entries_.push_back({build, now, std::chrono::seconds(0)});
    it = entries_.end() - 1;
  }
  // Successive failures of one build give 600, 1200, 2400, 4800, 9600 and 19200 s; the seventh
  // would be 38400 s and is cut to 21600 s, the six hours of the maximum.
  it->length = it->length.count() == 0 ? std::chrono::seconds(HANDOFF_BACKOFF_FIRST)
                                       : std::min(it->length * 2, max);
  it->until = now + it->length;
  return it->length;
}

std::vector<std::string> build_successor_args(const WrapperState& state) {
  return {"_psyche-wrapper", state.self_id, std::to_string(state.period), std::to_string(state.gen),
          state.session_name};
}

common::spawn::EnvList build_successor_env(const common::spawn::EnvList& ours) {
  common::spawn::EnvList env;
  env.reserve(ours.size() + 1);
  for (const auto& pair : ours) {
    // A wrapper that was itself started by a handoff may still carry the marker, so an inherited
    // one is left out before the fresh one is added.
    if (!common::handoff::env_key_eq(pair.first, common::handoff::WRAPPER_HANDOFF_ENV)) {
      env.push_back(pair);
    }
  }
  env.emplace_back(common::handoff::WRAPPER_HANDOFF_ENV, "1");
  return env;
}

HandoffWorld HandoffWorld::standard() {
  HandoffWorld world;
  world.start = [](const fs::path& exe, const std::vector<std::string>& args,
                   const common::spawn::EnvList& env) {
    return common::spawn::spawn_detached_no_inherit(exe, args, env);
  };
  world.environment = [] { return common::spawn::caller_environment(); };
  world.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  world.now = [] { return MonotonicClock::now(); };
  return world;
}

HandoffResult hand_over(WrapperState& state, const fs::path& target, HandoffBackoff& backoff,
                        const HandoffWorld& world) {
  namespace ws = common::wrapper_state;
  const fs::path state_path = ws::wrapper_state_path(state.psyche_id);
  // Captured once, so that the same values can be written a second time if the successor consumes
  // the file and then fails.
  const ws::WrapperHandoffState handed{state.session_uuid, state.gen,
                                       instant_to_epoch(state.last_fresh_launch)};
  if (auto written = ws::write_atomic(state_path, handed); !written.ok()) {
    log(state, fmt::format("HANDOFF wrapper: state write failed: {}", written.error()));
  }
  // Held until the verdict, whatever is there now.
  const auto held = HeldFile::open(state_path);
  std::optional<FileIdentity> before;
  if (held) before = held->identity();
  // Noted before the start, so that a failure is charged to the build that was launched even if
  // another file is put at `target` during the window.
  const auto build = common::file_identity::identity_of(target);

  const auto started =
      world.start(target, build_successor_args(state), build_successor_env(world.environment()));
  // No back-off is recorded on this path, and the pid file has not been touched, so it needs no
  // repair.
  if (!started.ok()) {
    log(state, "HANDOFF wrapper: spawn_detached returned err");
    return HandoffResult::SpawnFailed;
  }
  const std::uint32_t pid = *started;

  if (took_over(state, pid, state_path, before, world)) {
    const fs::path pid_file = live::start::psyche_wrapper_pid_file(state.self_id);
    // The proof may have been the state file alone, so the pid file is written here in any case. A
    // failed write is logged but does not undo the handoff.
    if (auto written = common::kivery::atomic_write_string(pid_file, std::to_string(pid));
        !written.ok()) {
      log(state, fmt::format("HANDOFF wrapper: failed to update pid file {}: {}", pid_file.string(),
                             written.error()));
    }
    log(state, fmt::format("HANDOFF wrapper: new pid={}, exiting", pid));
    return HandoffResult::HandedOver;
  }

  // Ending comes before the two writes below, since a successor still running could consume or
  // overwrite what they restore.
  if (!end_successor(pid)) {
    log(state, fmt::format("HANDOFF wrapper: successor pid={} could not be ended", pid));
  }
  if (auto written = ws::write_atomic(state_path, handed); !written.ok()) {
    log(state, fmt::format("HANDOFF wrapper: state write failed: {}", written.error()));
  }
  if (auto written = write_pid_file(state); !written.ok()) {
    log(state, fmt::format("pid file not written: {}", written.error()));
  }
  log(state, "HANDOFF wrapper: successor did not take over, continuing as self");
  // Without an identity for the target there is nothing to key a back-off on, so none is recorded.
  if (build) {
    const auto length = backoff.record_failure(*build, world.now());
    log(state, fmt::format("HANDOFF wrapper: skipping {} for {}s", target.string(),
                           length.count()));
  }
  return HandoffResult::NotTakenOver;
}

void perform_wrapper_handoff(WrapperState& state, const fs::path& target, HandoffBackoff& backoff,
                             const HandoffWorld& world) {
  if (hand_over(state, target, backoff, world) != HandoffResult::HandedOver) return;
  // At once and without clean-up: the psyche's perch, its ready file and
  // its session are the successor's now. Log lines are on disk already.
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace live::wrapper
