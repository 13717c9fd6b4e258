#include "kiv/poll.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <thread>

#include "common/core/env.h"
#include "common/home/kivery.h"
#include "common/home/perch.h"
#include "common/home/types.h"
#include "common/ids/id_validate.h"
#include "common/messaging/listener.h"
#include "common/messaging/registry.h"
#include "common/messaging/spool.h"
#include "common/messaging/tried_after_pauses.h"
#include "common/platform/file_lock.h"
#include "common/platform/process.h"
#include "common/platform/signals.h"
#include "common/platform/spawn.h"
#include "common/platform/std_streams.h"
#include "common/project/project_history.h"
#include "common/wrapper_shared/handoff.h"
#include "common/wrapper_shared/taken_inputs.h"
#include "kiv/alarms.h"
#include "kiv/event_envelope.h"
#include "kiv/file_drop.h"
#include "kiv/perch_process.h"

namespace kiv::poll {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using common::types::InfoJson;
using common::types::PerchState;

namespace {

constexpr std::chrono::milliseconds kLockRetry{20};
// How often a held poll looks whether it was asked to stop.
constexpr std::chrono::milliseconds kStopLook{50};

// A later try's failure after an earlier one that was unsure of its
// effect (its commit may stand in the spool's log): unsure still, naming
// the earlier row, even when the later write was refused outright, for
// that later try may not have reached the frames of the first.
common::Error unsure_still(const common::Error& earlier, common::Error later) {
  if (later.is_unsure() || !earlier.is_unsure()) return later;
  return common::Error{later.message, common::Error::Kind::Unsure, earlier.unsure_row};
}

// `attempt` (a mark), tried again after each of the mark's pauses while it
// fails: a full disk for a moment, an I/O error that passed; one try
// unsure of its effect leaves the outcome unsure (unsure_still).
template <typename Attempt>
common::Status tried_after_pauses(const Attempt& attempt) {
  std::optional<common::Error> unsure;
  common::Status done = common::waits::tried_after_pauses(common::waits::MARK_RETRIES, [&] {
    common::Status tried = attempt();
    if (!tried.ok() && tried.error_value().is_unsure()) unsure = tried.error_value();
    return tried;
  });
  if (!done.ok() && unsure) return unsure_still(*unsure, done.error_value());
  return done;
}

std::string joined_lines(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text.append(line).push_back('\n');
  return text;
}

// Writes the lines of one delivery, each with its line feed, straight to
// standard output, so a reader of the stream sees every event as it comes.
// A reader that falls behind makes this wait: the delivery is not taken
// until it is out, and a stop request is acted on once it is. False when
// standard output is gone.
bool print_lines(const std::vector<std::string>& lines) {
  return common::std_streams::write_all(common::std_streams::Stream::Out, joined_lines(lines)).ok();
}

// `from` plus `count` units, or the latest instant the clock can hold when
// the sum would not fit: a huge timeout or pulse interval waits "forever"
// instead of wrapping round to a short wait.
template <typename Unit>
Clock::time_point later_by(Clock::time_point from, std::uint64_t count) {
  const auto room = std::chrono::duration_cast<Unit>(Clock::time_point::max() - from).count();
  if (room <= 0 || count >= static_cast<std::uint64_t>(room)) return Clock::time_point::max();
  return from + Unit(static_cast<typename Unit::rep>(count));
}

// The process that serves perch `id` by the registry or the record, when it
// is another running copy of kiv.
std::optional<std::uint32_t> serving_process(const std::string& id) {
  const fs::path kdir = common::kivery::kivery_dir();
  std::vector<std::uint32_t> candidates;
  if (auto row = common::registry::lookup(id, kdir); row && row->pid)
    candidates.push_back(*row->pid);
  if (auto pid = common::types::get_pid_from_info(common::kivery::perch_dir(id))) {
    candidates.push_back(*pid);
  }
  for (std::uint32_t pid : candidates) {
    if (perch_process::runs_our_executable(pid)) return pid;
  }
  return std::nullopt;
}

// Only one poll serves a perch: it holds the perch's poll lock for as long
// as it runs. A poll that finds the lock held takes the perch over: it asks
// the serving poll to end (which spools nothing of its own: its senders and
// claims fall back to the spool), waits for the lock, and goes on.
// Without `take_over`, a perch another poll serves is left to it: the answer
// is then nothing.
common::Result<std::optional<common::file_lock::FileLock>> serve_alone(const std::string& id,
                                                                       bool take_over,
                                                                       PerchState kind) {
  const fs::path dir = common::kivery::perch_dir(id);
  // The lock file is created in the perch directory only once that is a
  // private directory of ours: one that is a link, or another user's, would
  // have us create or lock a file of their choosing.
  if (auto st = common::kivery::ensure_perch_dir(dir); !st.ok()) {
    return common::Error{"cannot set up perch '" + id + "': " + dir.string() + ": " + st.error()};
  }
  std::error_code ec;
  const fs::path lock_path = dir / POLL_LOCK_FILE;
  const auto deadline = Clock::now() + 2 * perch_process::STOP_GRACE + TAKEOVER_EXTRA;
  bool asked = false;
  for (;;) {
    auto lock = common::file_lock::FileLock::try_acquire(lock_path);
    if (!lock.ok()) {
      return common::Error{"cannot set up perch '" + id + "': " + lock_path.string() + ": " +
                           lock.error()};
    }
    if (lock->has_value()) {
      // Between two of its polls nobody serves a wrapper's perch, which is
      // still up (its ready file stays until the wrapper ends): still not
      // another kind's to take.
      if (const auto record = common::kivery::read_info(id);
          record && common::types::is_other_kind(record->state, kind) &&
          fs::exists(common::kivery::ready_file(id), ec)) {
        const auto pid = record->pid.as_number();
        return common::Error{
            "perch '" + id + "' is " + common::types::describe_perch_kind(record->state) +
            " and is up" +
            (pid ? " (its record names process " + std::to_string(*pid) + ")" : std::string()) +
            "; a " + std::string(common::types::to_text(kind)) + " poll does not take it over"};
      }
      return std::optional(std::move(**lock));
    }
    if (!take_over) return std::optional<common::file_lock::FileLock>();
    if (!asked) {
      if (const auto pid = serving_process(id)) {
        // A wrapper's perch (a psyche's, a Spine's, a Touch's) is served
        // only by its own kind: taking it over would end the wrapper's
        // listener and take its messages.
        if (const auto record = common::kivery::read_info(id);
            record && common::types::is_other_kind(record->state, kind)) {
          return common::Error{
              "perch '" + id + "' is " + common::types::describe_perch_kind(record->state) +
              ", served by process " + std::to_string(*pid) + "; a " +
              std::string(common::types::to_text(kind)) + " poll does not take it over"};
        }
        asked = true;
        std::fprintf(stderr, "kiv: poll: perch '%s' is served by process %u; taking it over\n",
                     id.c_str(), *pid);
        (void)perch_process::end_serving_process(dir, id, *pid);
        continue;
      }
    }
    if (Clock::now() >= deadline) {
      return common::Error{"perch '" + id + "' is served by another poll that did not end"};
    }
    std::this_thread::sleep_for(kLockRetry);
  }
}

PerchState state_for(const PollArgs& args) {
  if (args.psyche) return PerchState::Psyche;
  if (args.live) return PerchState::Live;
  return PerchState::Listener;
}

std::string settle_session_id(const PollArgs& args) {
  if (args.session_id) return *args.session_id;
  if (auto env = common::env::get_non_empty("KIV_SESSION_ID")) return *env;
  return common::kivery::generate_session_id();
}

// The record says from now on that this process serves the perch; the
// history and the fields nothing here sets survive a restart of the poll.
common::Status write_record(const PollArgs& args) {
  const PerchState state = state_for(args);
  std::optional<std::string> cwd;
  if (state == PerchState::Live) {
    std::error_code ec;
    const fs::path here = fs::current_path(ec);
    if (!ec) cwd = common::kivery::to_forward_slash(here);
  }
  InfoJson info =
      InfoJson::create(args.id, args.mode, common::process::current_pid(), settle_session_id(args),
                       state, common::types::get_parent_pid(), cwd);
  info.parent_start = common::types::start_of_parent(info.parent_pid);
  if (auto old = common::kivery::read_info(args.id)) {
    info.parent_id = old->parent_id;
    info.agent_id = old->agent_id;
    info.project_history = old->project_history;
  }
  // A wrapper's inner poll serves a perch that the wrapper's start set up
  // and its stop takes down: the ready file is theirs. A stop that came
  // between the wrapper's look at it and this poll's start has removed it;
  // writing it again would bring the stopped perch back up, served by a
  // poll that nobody reads.
  const bool inner = args.psyche && common::env::is_present(common::handoff::UNDER_WRAPPER_ENV);
  std::error_code ec;
  if (inner && !fs::exists(common::kivery::ready_file(args.id), ec)) {
    return common::Error{"its ready file is gone: the perch was stopped"};
  }
  if (auto st = common::kivery::write_info(args.id, info); !st.ok()) return st;
  if (!inner) {
    if (auto st = common::kivery::write_ready_file(args.id); !st.ok()) return st;
  }
  if (state != PerchState::Psyche) {
    common::kivery::append_project_history(args.id, common::kivery::derive_current_repo_names());
  }
  return common::Status::success();
}

class Poller {
 public:
  Poller(const PollArgs& args, common::listener::PerchListener listener)
      : args_(args),
        kdir_(common::kivery::kivery_dir()),
        ready_(common::kivery::ready_file(args.id)),
        listener_(std::move(listener)),
        drops_(args.id),
        saves_taken_(args.psyche && common::env::is_present(common::handoff::UNDER_WRAPPER_ENV)) {
    // One connection held open for the poll's life keeps the spool's
    // shared-memory index in use, so no other opener rebuilds it: a process
    // stopped while rebuilding it would lock every sender out. Idle, it
    // holds no lock a writer or reader waits for.
    if (auto keeper = common::spool::open_spool(args.id, kdir_); keeper.ok()) {
      spool_keeper_.emplace(std::move(*keeper));
    }
    // Only a live agent's own perch serves its alarms and file drops.
    if (args.live && !args.psyche) {
      auto path = new_alarm::alarm_file_path(args.id);
      if (path.ok()) alarm_path_ = *path;
      reload_alarms();
    }
  }

  int run() {
    last_event_ = Clock::now();
    while (!common::signals::stop_requested()) {
      std::error_code ec;
      if (!fs::exists(ready_, ec)) return 0;  // stopped from outside
      if (serves_agent()) {
        (void)drops_.announce(fs::current_path(ec));
        fire_due_alarms();
      }
      // Looked at before the spool: a copy stored before this second was
      // stored for a frame this listener has already handed out or dropped.
      const std::int64_t idle_since = listener_.idle() ? common::spool::unix_now_secs() : 0;
      if (auto status = take_from_spool(idle_since)) return *status;
      if (pulse_due()) return print_lines({pulse_line()}) ? 0 : 1;
      if (auto frame = listener_.recv_blocking_until(round_deadline())) {
        if (auto status = deliver(*frame)) return *status;
      }
    }
    return 0;
  }

 private:
  bool serves_agent() const { return args_.live && !args_.psyche; }

  // The wrapper's inner poll hands what it takes to the wrapper's record
  // (common/wrapper_shared/taken_inputs.h) before it marks or takes it: a kill
  // from here on can leave a delivery twice, never nowhere. False when it
  // could not be saved; the delivery must then stay where it is.
  bool save_taken(const std::vector<std::string>& lines) {
    if (!saves_taken_) return true;
    const std::string input = joined_lines(lines);
    const auto before = common::taken_inputs::load(args_.id);
    const auto saved = common::taken_inputs::append(args_.id, input);
    last_saved_ = SavedInput{before, input};
    if (saved.ok()) return true;
    // A write can fail after the file was replaced (the folder's sync): the
    // wrapper reads what stands, so an input found in place is saved, and
    // taking it from the spool now keeps it from running twice.
    const auto after = common::taken_inputs::load(args_.id);
    if (before && after && common::taken_inputs::holds_append(*after, *before, input)) return true;
    last_saved_.reset();
    std::fprintf(stderr, "kiv: poll: cannot save a taken message for the wrapper of '%s': %s\n",
                 args_.id.c_str(), saved.error().c_str());
    return false;
  }

  // The error's text, with the spool it is about when it does not name it.
  std::string naming_spool(const common::Error& error) const {
    std::string text = error.message;
    const std::string spool =
        (common::kivery::perch_dir(args_.id) / common::spool::SPOOL_FILE).string();
    if (text.find(spool) == std::string::npos) text += " (spool " + spool + ")";
    return text;
  }

  // A row or copy printed (or saved) that could not be marked delivered is
  // shown once more by the next reader: said in one line, and the poll ends
  // with a failure, so whoever runs it learns of it.
  int report_unmarked(const common::Error& error) const {
    std::fprintf(stderr,
                 "kiv: poll: a message for '%s' was %s but could not be marked delivered, "
                 "so it will be %s once more: %s\n",
                 args_.id.c_str(), saves_taken_ ? "handed to the wrapper" : "printed",
                 saves_taken_ ? "run" : "shown", naming_spool(error).c_str());
    return 1;
  }

  // A mark that failed for a reason other than a busy spool (a full disk
  // for a moment, an I/O error that passed) is tried again after a short
  // pause: left unmarked, the row is shown once more.
  common::Status mark_row(common::spool::Claim& claim, std::size_t index) {
    return tried_after_pauses([&] {
      return common::sqlite::retry_while_busy(MARK_WAIT,
                                              [&] { return claim.mark_delivered(index); });
    });
  }

  // What one try at settling a saved input whose mark failed came to.
  enum class Settled {
    Marked,     // the mark took effect after all: the poll goes on
    TakenBack,  // out of the wrapper's file: the row or copy stays in the spool alone
    Told,       // the input stays saved, said to run once more
    Neither,    // the disk refused what settling needs (`why`)
  };
  struct Settling {
    Settled how;
    std::string why;
  };

  // A row or copy saved for the wrapper whose mark failed (`copy`: a
  // sender's stored copy, else a spooled row). Nothing has read the
  // wrapper's file since (the wrapper waits for this poll, which prints
  // only once the input is settled), so the input can still be taken back
  // out of it, and the row or copy then runs from the spool alone.
  //
  // A mark whose commit failed after its frames were written
  // (Error::is_unsure) may stand all the same, and come back at the next
  // recovery of the spool's log: taken back out of the wrapper's file, the
  // input would then be gone while its row reads delivered. So such a mark
  // is settled first (spool::failed_mark_took_effect): one that took effect
  // is kept as marked; one that did not can no longer come back, and the
  // input is taken back.
  //
  // When the disk refuses both (the mark, and the look or the rewrite of
  // the wrapper's file), the input stands in the file and in the spool and
  // would run twice. The poll then holds: it keeps its claim, so no other
  // reader takes the row while it lives, says so once, and tries the mark
  // again, then the rest, waiting longer each time, until one goes through.
  // Only a stop ends the hold early; the input is then said to run once
  // more. `mark_again`: one more try at the mark.
  std::optional<int> settle_unmarked(common::Error error,
                                     const std::function<common::Status()>& mark_again,
                                     const Delivery* copy = nullptr) {
    auto wait = common::waits::UNSETTLED_FIRST_WAIT;
    bool held = false;
    for (;;) {
      const Settling settling = settle_once(error, copy);
      switch (settling.how) {
        case Settled::Marked:
          if (held) say_hold_ended("it reads delivered");
          return std::nullopt;
        case Settled::TakenBack:
          std::fprintf(stderr,
                       "kiv: poll: a message for '%s' could not be marked delivered, so it was "
                       "left in the spool for the next poll: %s\n",
                       args_.id.c_str(), naming_spool(error).c_str());
          return 1;
        case Settled::Told:
          return report_unmarked(error);
        case Settled::Neither:
          break;
      }
      const common::Error unsettled{error.message + "; and " + settling.why};
      if (!held) {
        std::fprintf(stderr,
                     "kiv: poll: a message for '%s' was handed to the wrapper and could neither be "
                     "marked delivered nor taken back, so it is held until the disk lets one "
                     "through: %s\n",
                     args_.id.c_str(), naming_spool(unsettled).c_str());
        held = true;
      }
      if (!pause_unless_stopped(wait)) return report_unmarked(unsettled);
      wait = std::min(wait * 2, common::waits::UNSETTLED_LONGEST_WAIT);
      const auto marked = mark_again();
      if (marked.ok()) {
        say_hold_ended("it was marked delivered");
        return std::nullopt;
      }
      error = unsure_still(error, marked.error_value());
    }
  }

  // One try at settling a saved input whose mark failed with `error`.
  Settling settle_once(const common::Error& error, const Delivery* copy) {
    if (error.is_unsure()) {
      const auto took = common::spool::failed_mark_took_effect(args_.id, kdir_, error.unsure_row);
      if (!took.ok()) {
        return {Settled::Neither, "could not tell whether the mark took effect: " + took.error()};
      }
      if (*took) return {Settled::Marked, {}};
    }
    if (copy) {
      // A copy not seen may be none at all (a sender killed before it
      // stored one): the input then runs from the file alone.
      const auto stands = common::spool::copy_stands(args_.id, copy->from, copy->body, kdir_);
      if (!stands.ok()) return {Settled::Neither, stands.error()};
      if (!*stands) return {Settled::Told, {}};
    }
    if (!last_saved_ || !last_saved_->before) return {Settled::Told, {}};
    const auto back =
        common::taken_inputs::take_back(args_.id, *last_saved_->before, last_saved_->input);
    if (!back.ok()) return {Settled::Neither, back.error()};
    if (!*back) return {Settled::Told, {}};
    last_saved_.reset();
    return {Settled::TakenBack, {}};
  }

  void say_hold_ended(const char* how) const {
    std::fprintf(stderr, "kiv: poll: the message held for '%s' went through: %s\n",
                 args_.id.c_str(), how);
  }

  // Sleeps `wait`, looking in between: false once a stop is asked for or
  // the perch's ready file is gone (the wrapper stopped). A ready file that
  // cannot be looked at counts as there.
  bool pause_unless_stopped(std::chrono::milliseconds wait) const {
    const auto until = Clock::now() + wait;
    for (;;) {
      if (common::signals::stop_requested()) return false;
      std::error_code ec;
      if (!fs::exists(ready_, ec) && !ec) return false;
      const auto now = Clock::now();
      if (now >= until) return true;
      std::this_thread::sleep_for(std::min<Clock::duration>(until - now, kStopLook));
    }
  }

  void reload_alarms() {
    if (alarm_path_.empty()) return;
    auto loaded = new_alarm::load_with_mtime(alarm_path_);
    alarms_ = std::move(loaded.entries);
    alarms_mtime_ = loaded.mtime;
  }

  // Alarms added by `new-alarm` since the last look are picked up by the
  // file's modification time; due ones go into the perch's own spool, from
  // which this round's drain prints them.
  void fire_due_alarms() {
    if (alarm_path_.empty()) return;
    std::error_code ec;
    const auto mtime = fs::last_write_time(alarm_path_, ec);
    const std::optional<fs::file_time_type> now_mtime =
        ec ? std::nullopt : std::optional<fs::file_time_type>(mtime);
    if (now_mtime != alarms_mtime_) reload_alarms();
    new_alarm::drain_due_into_cache(alarms_, args_.id, alarm_path_);
  }

  // Prints one frame, then takes it: only then does its sender count it as
  // delivered. A status when the poll must end.
  std::optional<int> deliver(common::listener::Frame& frame) {
    if (!frame.sender_waits()) {
      // The sender gave up waiting and stored the message itself, held for
      // this poll: nothing was printed, so readers may take it now. Should
      // the spool stay busy, the hold ends by itself (when this poll ends,
      // or at the latest after its time).
      const Delivery d = split_delivery(frame.payload(), true);
      const auto let_go =
          settle_copy([&] { return common::spool::release_copy(args_.id, d.from, d.body, kdir_); },
                      [] { return !common::signals::stop_requested(); });
      if (!let_go.ok()) {
        std::fprintf(stderr, "kiv: poll: cannot let go the stored copy of a message for '%s': %s\n",
                     args_.id.c_str(), let_go.error().c_str());
      }
      return std::nullopt;
    }
    const auto lines = delivery_lines(frame.payload(), true, args_.id);
    if (!save_taken(lines)) {
      frame.drop();  // not saved: the sender stores it
      return 1;
    }
    // Once saved, the wrapper holds the frame, whether or not it reads
    // this output (a stop may have ended it): it is taken all the same, or
    // the sender would store a copy that the next start runs once more.
    // The wrapper runs what its file holds, not this output, so the inner
    // poll prints only once the frame is settled: a copy it could not mark
    // can still be taken back out of the file unread.
    const bool printed = saves_taken_ || print_lines(lines);
    if (!printed) {
      frame.drop();  // standard output is gone: the sender stores it
      return 1;
    }
    last_event_ = Clock::now();
    if (!frame.take() || frame.await_answer() == common::listener::Frame::Answer::GaveUp) {
      // The sender gave up while the line was being written, and spooled
      // the message before cutting the connection: that copy is out now.
      // It is held for this poll while the mark is tried again, so a busy
      // spool is waited for, a stop request included.
      const Delivery d = split_delivery(frame.payload(), true);
      const auto marked = mark_copy(d);
      if (!marked.ok()) {
        if (!saves_taken_) return report_unmarked(marked.error_value());
        if (auto status = settle_unmarked(
                marked.error_value(), [&] { return mark_copy(d); }, &d)) {
          return *status;
        }
      }
    }
    if (saves_taken_ && !print_lines(lines)) return 1;
    if (args_.once) return 0;
    return std::nullopt;
  }

  // Marks a sender's stored copy delivered, trying again while the spool
  // is busy, and after a short pause when it failed otherwise, as a row's
  // mark is.
  common::Status mark_copy(const Delivery& d) {
    return tried_after_pauses([&] {
      return settle_copy(
          [&] { return common::spool::mark_copy_delivered(args_.id, d.from, d.body, kdir_); });
    });
  }

  // Settles a sender's copy, trying again while the spool is busy.
  common::Status settle_copy(
      const std::function<common::Result<bool>()>& attempt,
      const std::function<bool()>& go_on = [] { return true; }) {
    return common::sqlite::retry_while_busy(
        MARK_WAIT,
        [&]() -> common::Status {
          auto settled = attempt();
          if (!settled.ok()) return settled.error_value();
          return common::Status::success();
        },
        go_on);
  }

  // Drains the spool: rows are claimed, printed, and each marked delivered
  // once it is out, so a poll killed mid-drain leaves the rest undelivered.
  // Claims go a batch at a time, so a poll whose output is stuck holds back
  // few rows from the hook. A status when the poll must end.
  std::optional<int> take_from_spool(std::int64_t idle_since) {
    // The marker is exact, so an idle poll opens no database. The first
    // round looks all the same: a writer killed between its commit and its
    // touch leaves a row without a marker, and a poll's start picks it up.
    if (looked_once_ && !common::spool::has_pending_marker(args_.id, kdir_)) return std::nullopt;
    looked_once_ = true;
    // Whether anything waits, not how much: a backlog is not read to say so.
    auto pending = common::spool::any_pending(args_.id, kdir_);
    if (!pending.ok()) return spool_failed(pending.error_value());
    if (!*pending) return spool_served();
    // With --once one row only: the rest stays undelivered for the next
    // reader.
    const std::size_t batch = args_.once ? 1 : CLAIM_BATCH;
    for (;;) {
      auto claim = common::spool::claim_pending(args_.id, kdir_, batch, idle_since);
      if (!claim.ok()) return spool_failed(claim.error_value());
      (void)spool_served();
      for (std::size_t i = 0; i < claim->rows().size(); ++i) {
        // A stop ends the drain between rows; the rest goes back unprinted.
        if (common::signals::stop_requested()) return std::nullopt;
        // Not saved for the wrapper: the row goes back unprinted.
        const auto lines = delivery_lines(claim->rows()[i].text, false, args_.id);
        if (!save_taken(lines)) return 1;
        if (saves_taken_) {
          // The wrapper runs what its file holds, not this output: the row
          // is marked before it is printed, so a failed mark can still take
          // the input back. Once marked, the wrapper holds the row, whether
          // or not it reads this output (a stop may have ended it).
          const auto marked = mark_row(*claim, i);
          if (!marked.ok()) {
            if (auto status =
                    settle_unmarked(marked.error_value(), [&] { return mark_row(*claim, i); })) {
              return *status;
            }
          }
          last_event_ = Clock::now();
          if (!print_lines(lines)) return 1;
          if (args_.once) return 0;
          continue;
        }
        // Any other reader's row goes back unprinted.
        if (!print_lines(lines)) return 1;
        last_event_ = Clock::now();
        // A row out but left unmarked goes back to the spool and is shown
        // once more, so a busy spool is waited for, a stop request
        // included: only its mark is missing.
        const auto marked = mark_row(*claim, i);
        if (!marked.ok()) return report_unmarked(marked.error_value());
        if (args_.once) return 0;
      }
      if (claim->rows().size() < batch) return std::nullopt;
    }
  }

  // The spool could not be read or claimed from (a full disk, an I/O
  // error; a busy lock is only waited out): its rows stay there for a
  // later round or reader. Said once, until the spool serves again. A poll
  // asked for one event ends with a failure, for its caller waits for its
  // end and the disk may not come back soon; any other poll goes on
  // serving its listener and tries the spool again each round.
  std::optional<int> spool_failed(const common::Error& error) {
    if (error.is_busy()) return std::nullopt;
    if (!spool_fault_said_) {
      std::string text = error.message;
      const std::string dir = common::kivery::perch_dir(args_.id).string();
      if (text.find(dir) == std::string::npos) {
        text += " (spool " +
                (common::kivery::perch_dir(args_.id) / common::spool::SPOOL_FILE).string() + ")";
      }
      std::fprintf(stderr, "kiv: poll: cannot take the messages waiting for '%s': %s\n",
                   args_.id.c_str(), text.c_str());
      spool_fault_said_ = true;
    }
    if (args_.once) return 1;
    return std::nullopt;
  }

  std::optional<int> spool_served() {
    spool_fault_said_ = false;
    return std::nullopt;
  }

  std::optional<Clock::time_point> pulse_at() const {
    if (!args_.pulse_interval) return std::nullopt;
    return later_by<std::chrono::seconds>(last_event_, *args_.pulse_interval);
  }

  bool pulse_due() const {
    const auto at = pulse_at();
    return at && Clock::now() >= *at;
  }

  Clock::time_point round_deadline() const {
    // The listener's floor holds for the round too, or a zero timeout spins.
    const std::uint64_t base =
        std::max<std::uint64_t>(args_.timeout, common::listener::MIN_ACCEPT_TIMEOUT_MS);
    auto deadline = compute_loop_deadline(base, new_alarm::next_pulse_epoch(alarms_));
    if (const auto at = pulse_at()) deadline = std::min(deadline, *at);
    return deadline;
  }

  const PollArgs& args_;
  fs::path kdir_;
  fs::path ready_;
  common::listener::PerchListener listener_;
  FileDropAnnouncer drops_;
  fs::path alarm_path_;
  std::vector<new_alarm::AlarmEntry> alarms_;
  std::optional<fs::file_time_type> alarms_mtime_;
  Clock::time_point last_event_;
  bool looked_once_ = false;
  bool spool_fault_said_ = false;
  bool saves_taken_ = false;
  // The last input saved for the wrapper, and what its file held before.
  struct SavedInput {
    std::optional<std::vector<std::string>> before;
    std::string input;
  };
  std::optional<SavedInput> last_saved_;
  std::optional<common::sqlite::Database> spool_keeper_;
};

}  // namespace

std::vector<std::string> argv_rewrite(const std::string& id, bool live, bool psyche) {
  std::vector<std::string> args{"poll"};
  if (psyche) {
    args.emplace_back("--psyche");
  } else if (live) {
    args.emplace_back("--live");
  }
  // An id may begin with "-"; after "--" it cannot be read as an option.
  args.insert(args.end(), {"--", id, "listen"});
  return args;
}

std::vector<std::string> successor_argv(const PollArgs& args) {
  std::vector<std::string> argv = argv_rewrite(args.id, args.live, args.psyche);
  // A poll its caller bounded stays bounded in the newer build: a one-shot
  // caller (the Bash tool, a script) waits for its end, and an endless
  // successor would hold it until its own time limit.
  std::vector<std::string> bounds;
  if (args.once) bounds.emplace_back("--once");
  if (args.pulse_interval) {
    bounds.insert(bounds.end(), {"--pulse-interval", std::to_string(*args.pulse_interval)});
  }
  bounds.insert(bounds.end(), {"--timeout", std::to_string(args.timeout)});
  const auto end_of_options = std::find(argv.begin(), argv.end(), "--");
  argv.insert(end_of_options, bounds.begin(), bounds.end());
  return argv;
}

bool is_handoff_child() { return common::env::get(HANDOFF_CHILD_ENV).has_value(); }

Clock::time_point compute_loop_deadline(std::uint64_t base_ms,
                                        std::optional<std::int64_t> next_alarm) {
  const auto now = Clock::now();
  const auto deadline = later_by<std::chrono::milliseconds>(now, base_ms);
  if (!next_alarm) return deadline;
  const std::int64_t secs = std::max<std::int64_t>(0, *next_alarm - new_alarm::now_secs());
  return std::min(deadline, later_by<std::chrono::seconds>(now, static_cast<std::uint64_t>(secs)));
}

std::string pulse_line() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return std::string("PULSE_TRIGGER (") + buf + ")";
}

namespace {

// The poll itself, once any handoff is settled: nothing when another poll
// serves the perch and `take_over` is false.
std::optional<int> serve(const PollArgs& args, bool take_over) {
  // Before the listener registers: a stop from then on must still end the
  // poll through its armed end, never by the signal's default action.
  common::signals::install_stop_handlers();
  // A perch directory holding another perch's spool (renamed or swapped
  // with another's) is not served: its messages are not this perch's.
  if (auto spool = common::spool::open_spool(args.id, common::kivery::kivery_dir());
      !spool.ok() && spool.error_value().is_wrong_perch()) {
    std::fprintf(stderr, "kiv: poll: %s\n", spool.error().c_str());
    return 1;
  }
  auto alone = serve_alone(args.id, take_over, state_for(args));
  if (!alone.ok()) {
    std::fprintf(stderr, "kiv: poll: %s\n", alone.error().c_str());
    return 1;
  }
  if (!alone->has_value()) return std::nullopt;
  const auto timeout = std::chrono::milliseconds(
      std::min<std::uint64_t>(args.timeout, std::chrono::milliseconds::max().count()));
  auto listener = common::listener::PerchListener::bind(args.id, timeout);
  if (!listener.ok()) {
    std::fprintf(stderr, "kiv: poll: %s\n", listener.error().c_str());
    return 1;
  }
  if (auto st = write_record(args); !st.ok()) {
    std::fprintf(stderr, "kiv: poll: cannot set up perch '%s': %s\n", args.id.c_str(),
                 st.error().c_str());
    return 1;
  }
  Poller poller(args, std::move(*listener));
  return poller.run();
}

}  // namespace

int run_poll(const PollArgs& args) {
  if (auto check = common::id_validate::validate_agent_id(args.id); !check.ok()) {
    std::fprintf(stderr, "kiv: poll: %s\n", check.error().c_str());
    return 1;
  }
  // A successor never hands over again: the build it runs is the newest.
  if (!is_handoff_child()) {
    if (auto exe = common::handoff::handoff_available()) {
      if (common::env::is_present(common::handoff::UNDER_WRAPPER_ENV)) {
        std::fprintf(stderr, "HANDOFF_DEFER:%s\n", args.id.c_str());
        return common::handoff::HANDOFF_DEFER_EXIT_CODE;
      }
      std::fflush(stdout);
      auto st =
          common::spawn::exec_in_place(*exe, successor_argv(args), {{HANDOFF_CHILD_ENV, "1"}});
      std::fprintf(stderr, "kiv: poll: cannot hand over to %s: %s; polling on\n", exe->c_str(),
                   st.error().c_str());
    }
  }
  return *serve(args, true);
}

std::optional<int> run_poll_unless_served(const PollArgs& args) {
  if (auto check = common::id_validate::validate_agent_id(args.id); !check.ok()) {
    std::fprintf(stderr, "kiv: poll: %s\n", check.error().c_str());
    return 1;
  }
  return serve(args, false);
}

}  // namespace kiv::poll
