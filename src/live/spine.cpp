/*
 * Runs one supervising process over a Spine's perch and its Touch. run_spine_wrapper checks the
 * ids and the perch, installs the stop handlers, takes the perch lock and binds the listener, in
 * that order, then hands over to a single loop. A round drains the spool, waits up to ROUND for a
 * live frame and looks at the Touch again. Psyche-dead reports from both routes end in the same
 * handler, which checks them against the perch and the process list before it tells the Self. The
 * loop calls its steps in turn from one thread, so the class has no lock of its own.
 */
#include "live/spine.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <set>
#include <vector>

#include "common/home/kivery.h"
#include "common/home/perch.h"
#include "common/home/types.h"
#include "common/ids/id_validate.h"
#include "common/messaging/listener.h"
#include "common/messaging/spool.h"
#include "common/platform/file_lock.h"
#include "common/platform/process.h"
#include "common/platform/signals.h"
#include "common/platform/spawn.h"
#include "common/process/process_tree.h"
#include "kiv/event_envelope.h"
#include "kiv/poll.h"
#include "kiv/send.h"
#include "live/boot_spine.h"
#include "live/start.h"
#include "live/wrapper_finder.h"

namespace live::spine {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using common::process_tree::ProcessIdentity;

namespace {

using common::id_validate::PSYCHE_SUFFIX;

// A path that cannot be examined counts as absent, as the error code is not read; for the ready
// file that ends the Spine.
bool path_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

class Spine {
 public:
  Spine(std::string spine_id, std::string touch_id, common::listener::PerchListener listener)
      : spine_id_(std::move(spine_id)),
        touch_id_(std::move(touch_id)),
        log_(boot_spine::spine_log_path(spine_id_)),
        kdir_(common::kivery::kivery_dir()),
        ready_(common::kivery::ready_file(spine_id_)),
        listener_(std::move(listener)) {}

  void run() {
    log("Spine '" + spine_id_ + "' serves its perch (process " +
        std::to_string(common::process::current_pid()) + "); Touch '" + touch_id_ + "'");
    start_touch();
    while (!common::signals::stop_requested()) {
      // Looked at once a round, so a removed ready file is noticed after the current wait of at
      // most ROUND plus whatever that round still has to handle.
      if (!path_exists(ready_)) {
        log("the Spine's ready file is gone; ending");
        break;
      }
      // Done before the wait, so reports spooled before the Spine came up are handled in the first
      // round, and later ones at the next pass.
      drain_spool();
      if (auto frame = listener_.recv_blocking_until(Clock::now() + ROUND)) {
        const kiv::poll::Delivery delivery = kiv::poll::split_delivery(frame->payload(), true);
        if (!boot_spine::extract_psyche_dead_id(delivery.body)) {
          // Not the Spine's to take: its sender stores it in the spool,
          // where it stays undelivered (see drain_spool).
          frame->drop();
        } else if (frame->take()) {
          // Taken first: what the Spine does with a report takes a while,
          // and the sender need not wait for it.
          handle(delivery);
        }
      }
      keep_touch_running();
    }
    if (common::signals::stop_requested()) log("asked to stop; ending");
    end_touch();
    // The Touch is ended before its perch is taken down, and the Spine's own perch goes last. Both
    // calls also run when the ready file was already gone.
    common::kivery::soft_stop_perch(common::kivery::perch_dir(touch_id_), touch_id_);
    common::kivery::soft_stop_perch(common::kivery::perch_dir(spine_id_), spine_id_);
    log("Spine '" + spine_id_ + "' ended");
  }

 private:
  void log(std::string_view message) const { boot_spine::log_line(log_, message); }

  // Takes the psyche-dead reports out of the spool. Any other message was
  // sent to this perch for someone else (an id reused for the Spine, a
  // mistaken sender): it stays undelivered, logged once, for whoever serves
  // the id after the Spine.
  void drain_spool() {
    // The marker is the first filter, then the count; the rows are read only when both say that
    // something waits, since this runs every round.
    if (!common::spool::has_pending_marker(spine_id_, kdir_)) return;
    const auto pending = common::spool::pending_count(spine_id_, kdir_);
    if (!pending.ok() || *pending == 0) return;
    const auto rows = common::spool::peek_all(spine_id_, kdir_);
    if (!rows.ok()) {
      log("cannot read the spool: " + rows.error());
      return;
    }
    // The two lists run in parallel: report_ids[i] is the spool row of reports[i], which the loop
    // after the take relies on.
    std::vector<std::int64_t> report_ids;
    std::vector<kiv::poll::Delivery> reports;
    for (const auto& row : *rows) {
      auto delivery =
          kiv::poll::split_delivery(common::spool::delivery_text(row.from_id, row.body), false);
      if (boot_spine::extract_psyche_dead_id(delivery.body)) {
        report_ids.push_back(row.id);
        reports.push_back(std::move(delivery));
      } else if (left_undelivered_.insert(row.id).second) {
        log("left a message from " + sender_text(delivery) +
            " undelivered: not a psyche-dead report");
      }
    }
    if (reports.empty()) return;
    // Rows are marked before they are handled: a Spine that dies in between loses the report
    // instead of acting on it twice. When the marking fails nothing is handled, and the rows come
    // up again next round.
    auto taken = common::spool::mark_delivered(spine_id_, report_ids, kdir_);
    if (!taken.ok()) {
      log("cannot take the reports from the spool: " + taken.error());
      return;
    }
    // Only what this take moved: a report another reader took meanwhile is
    // that reader's.
    for (std::size_t i = 0; i < reports.size(); ++i) {
      if (std::find(taken->begin(), taken->end(), report_ids[i]) != taken->end()) {
        handle(reports[i]);
      }
    }
  }

  static std::string sender_text(const kiv::poll::Delivery& delivery) {
    return delivery.from.empty() ? "an anonymous sender" : "'" + delivery.from + "'";
  }

  // Treats a report as a claim to be checked and leaves at the first test that fails, with a log
  // line saying why. Accepted reports are not remembered, so a repeated one that passes the same
  // tests sends the Self another notice.
  void handle(const kiv::poll::Delivery& delivery) {
    const std::string from = sender_text(delivery);
    const auto reported = boot_spine::extract_psyche_dead_id(delivery.body);
    if (!reported) {
      log("ignored a message from " + from + ": not a psyche-dead report");
      return;
    }
    const std::string psyche_id(*reported);
    // The Self's id is the reported id without its suffix: "ada-psyche" gives "ada". An id without
    // the suffix, or the bare suffix, gives an empty text and is dropped below.
    const std::string self_id = psyche_id.ends_with(PSYCHE_SUFFIX)
                                    ? psyche_id.substr(0, psyche_id.size() - PSYCHE_SUFFIX.size())
                                    : std::string();
    if (!common::id_validate::validate_agent_id(psyche_id).ok() || self_id.empty() ||
        !common::id_validate::validate_agent_id(self_id).ok()) {
      log("dropped a psyche-dead report from " + from + ": '" + psyche_id +
          "' is no psyche perch id");
      return;
    }
    if (!path_exists(common::kivery::ready_file(psyche_id))) {
      log("dropped a psyche-dead report for '" + psyche_id + "' from " + from +
          ": that psyche's perch is not up");
      return;
    }
    // A running wrapper refutes the report. The process list is asked here, so the answer does not
    // depend on what the sender saw.
    if (const auto wrapper = wrapper_finder::find_wrapper(self_id)) {
      log("dropped a psyche-dead report for '" + psyche_id + "' from " + from +
          ": its psyche wrapper runs (process " + std::to_string(*wrapper) + ")");
      return;
    }
    log("PSYCHE_DEAD confirmed: '" + psyche_id + "' (reported by " + from +
        "): no psyche wrapper of '" + self_id + "' runs");
    // For a Self that is not online the death is only logged; the notice is not spooled for later.
    if (!common::kivery::is_perch_online(self_id)) {
      log("'" + self_id + "' is not online; nothing sent");
      return;
    }
    const auto sent = kiv::send::deliver_body(self_id, spine_id_, psyche_dead_notice(self_id));
    if (!sent.ok()) {
      log("could not tell '" + self_id + "': " + sent.error());
      return;
    }
    log("told '" + self_id + "' (" + (*sent == kiv::send::Route::Listener ? "live" : "spooled") +
        ")");
  }

  void start_touch() {
    touch_.reset();
    // Set before anything can fail, so a missing executable or a failed spawn also waits out the
    // delay instead of being tried again every round.
    last_touch_start_ = Clock::now();
    const auto exe = common::process::self_exe();
    if (!exe) {
      log("cannot find our own executable to start the Touch");
      return;
    }
    auto spawned = common::spawn::spawn_detached_no_inherit(
        *exe, {std::string(boot_spine::TOUCH_WRAPPER_COMMAND), spine_id_, touch_id_},
        start::wrapper_environment());
    if (!spawned.ok()) {
      log("cannot start the Touch: " + spawned.error());
      return;
    }
    touch_ = common::process_tree::identify(*spawned);
    log("started the Touch '" + touch_id_ + "' (process " + std::to_string(*spawned) + ")");
  }

  void keep_touch_running() {
    if (touch_ && common::process_tree::still_runs(*touch_)) return;
    // Clearing the identity makes the death be logged once; later rounds find it empty and go on
    // to the restart test.
    if (touch_) {
      log("the Touch (process " + std::to_string(touch_->pid) + ") has ended");
      touch_.reset();
    }
    // A Touch that ended because the Spine is being stopped stays ended.
    if (common::signals::stop_requested() || !path_exists(ready_)) return;
    // The delay counts from the last start attempt: a Touch that ran for a minute is started again
    // in the round that finds it gone, while one that died after 500 ms waits about 1500 ms more.
    if (Clock::now() - last_touch_start_ >= TOUCH_RESTART_DELAY) start_touch();
  }

  void end_touch() {
    if (!touch_ || !common::process_tree::still_runs(*touch_)) return;
    // Only the Touch we started, and only while it still is one.
    if (!wrapper_finder::runs_command_for(touch_->pid, boot_spine::TOUCH_WRAPPER_COMMAND,
                                          spine_id_)) {
      return;
    }
    if (common::process_tree::end_processes({*touch_}, TOUCH_STOP_GRACE)) {
      log("ended the Touch (process " + std::to_string(touch_->pid) + ")");
    } else {
      log("the Touch (process " + std::to_string(touch_->pid) + ") did not end");
    }
  }

  std::string spine_id_;
  std::string touch_id_;
  fs::path log_;
  fs::path kdir_;
  fs::path ready_;
  common::listener::PerchListener listener_;
  // The Touch this process started; empty until a start succeeds and again once its end was
  // noticed. It is kept as an identity and not a bare pid, so another process that got the same
  // number is not taken for it.
  std::optional<ProcessIdentity> touch_;
  // Spool rows left undelivered and already logged.
  std::set<std::int64_t> left_undelivered_;
  Clock::time_point last_touch_start_{};
};

int refuse(const std::string& message) {
  std::fprintf(stderr, "kiv: _spine-wrapper: %s\n", message.c_str());
  return 1;
}

}  // namespace

// "$LIVE" goes out as literal text, to be expanded where the Self runs the command: for "ada" the
// message ends in "$LIVE revive ada".
std::string psyche_dead_notice(std::string_view self_id) {
  const std::string id(self_id);
  return "Spine: the psyche of '" + id + "' is gone: no psyche wrapper runs for '" +
         common::id_validate::psyche_perch_id(id) +
         "'. To bring the full live session back, run: " + "$LIVE revive " + id;
}

int run_spine_wrapper(const cli::Commands::SpineWrapper& args) {
  // Comes before the log path is built from the Spine's id, so a bad id does not shape a path;
  // this refusal therefore reaches standard error only.
  if (auto check = boot_spine::check_pair(args.spine_id, args.touch_id); !check.ok()) {
    return refuse(check.error());
  }
  const fs::path log = boot_spine::spine_log_path(args.spine_id);
  // Later refusals go to both places, because a detached Spine has no standard error that anyone
  // reads.
  const auto say = [&](const std::string& message) {
    boot_spine::log_line(log, message);
    return refuse(message);
  };
  if (!path_exists(common::kivery::ready_file(args.spine_id))) {
    return say("perch '" + args.spine_id +
               "' is not up; a Spine is started with: kiv live boot-spine " + args.spine_id);
  }
  // Never a user's perch: its messages are not the Spine's to take.
  if (const auto record = common::kivery::read_info(args.spine_id);
      !record || record->state != common::types::PerchState::Spine) {
    return say("perch '" + args.spine_id +
               "' is not a Spine's perch; a Spine is started with: kiv live boot-spine <ID>");
  }
  // Before the listener registers: a stop from then on ends the loop, which
  // takes the perches down and unregisters.
  common::signals::install_stop_handlers();
  // One process serves a perch: a second Spine, or a poll, holds this lock,
  // which is only made in a perch directory of ours.
  const std::filesystem::path dir = common::kivery::perch_dir(args.spine_id);
  if (auto st = common::kivery::ensure_perch_dir(dir); !st.ok()) return say(st.error());
  auto lock = common::file_lock::FileLock::try_acquire(dir / kiv::poll::POLL_LOCK_FILE);
  if (!lock.ok()) return say("cannot lock perch '" + args.spine_id + "': " + lock.error());
  // A lock held elsewhere is a successful call with an empty value, unlike the failure above, so
  // the two get different messages.
  if (!lock->has_value()) {
    return say("perch '" + args.spine_id + "' is already served by another process");
  }
  auto listener = common::listener::PerchListener::bind(args.spine_id, ROUND);
  if (!listener.ok()) return say(listener.error());
  // Declared after the lock and thus destroyed before it: the listener goes away while this
  // process still holds the perch, so a successor does not meet it.
  Spine spine(args.spine_id, args.touch_id, std::move(*listener));
  spine.run();
  return 0;
}

}  // namespace live::spine
