#include "kiv/poll.h"

#include <cstdio>
#include <ctime>
#include <filesystem>

#include "common/env.h"
#include "common/handoff.h"
#include "common/id_validate.h"
#include "common/kivery.h"
#include "common/listener.h"
#include "common/perch.h"
#include "common/process.h"
#include "common/project_history.h"
#include "common/signals.h"
#include "common/spawn.h"
#include "common/spool.h"
#include "common/types.h"
#include "kiv/alarms.h"
#include "kiv/event_envelope.h"
#include "kiv/file_drop.h"

namespace kiv::poll {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using common::types::InfoJson;
using common::types::PerchState;

namespace {

// Writes each line with its line feed and flushes at once, so a reader of
// the stream sees every event as it comes. False when standard output is
// gone.
bool print_lines(const std::vector<std::string>& lines) {
  for (const auto& line : lines) {
    if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() ||
        std::fputc('\n', stdout) == EOF || std::fflush(stdout) != 0) {
      return false;
    }
  }
  return true;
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
  InfoJson info = InfoJson::create(args.id, args.mode, common::process::current_pid(),
                                   settle_session_id(args), state,
                                   common::types::get_parent_pid(), cwd);
  if (auto old = common::kivery::read_info(args.id)) {
    info.parent_id = old->parent_id;
    info.agent_id = old->agent_id;
    info.project_history = old->project_history;
  }
  if (auto st = common::kivery::write_info(args.id, info); !st.ok()) return st;
  if (auto st = common::kivery::write_ready_file(args.id); !st.ok()) return st;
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
        drops_(args.id) {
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
      if (auto status = take_from_spool()) return *status;
      if (pulse_due()) return print_lines({pulse_line()}) ? 0 : 1;
      auto payload = listener_.recv_blocking_until(round_deadline());
      if (payload) {
        if (!deliver(*payload, true)) return 1;
        if (args_.once) return 0;
      }
    }
    return 0;
  }

 private:
  bool serves_agent() const { return args_.live && !args_.psyche; }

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

  // Prints one delivery. When standard output is gone the text goes back to
  // the spool, so the next reader still gets it.
  bool deliver(const std::string& text, bool from_frame) {
    if (print_lines(delivery_lines(text, from_frame, args_.id))) {
      last_event_ = Clock::now();
      return true;
    }
    const Delivery d = split_delivery(text, from_frame);
    (void)common::spool::spool_message(args_.id, d.from, d.body, kdir_);
    return false;
  }

  // Drains the spool; a status when the poll must end.
  std::optional<int> take_from_spool() {
    auto pending = common::spool::pending_count(args_.id, kdir_);
    if (!pending.ok() || *pending == 0) return std::nullopt;
    if (args_.once) {
      // One row only: the rest stays undelivered for the next reader.
      auto one = common::spool::drain_one(args_.id, kdir_);
      if (!one.ok() || !one->has_value()) return std::nullopt;
      return deliver(**one, false) ? 0 : 1;
    }
    auto texts = common::spool::drain_all(args_.id, kdir_);
    if (!texts.ok()) return std::nullopt;
    for (std::size_t i = 0; i < texts->size(); ++i) {
      if (!deliver((*texts)[i], false)) {
        for (std::size_t j = i + 1; j < texts->size(); ++j) {
          const Delivery d = split_delivery((*texts)[j], false);
          (void)common::spool::spool_message(args_.id, d.from, d.body, kdir_);
        }
        return 1;
      }
    }
    return std::nullopt;
  }

  bool pulse_due() const {
    return args_.pulse_interval &&
           Clock::now() >= last_event_ + std::chrono::seconds(*args_.pulse_interval);
  }

  Clock::time_point round_deadline() const {
    auto deadline = compute_loop_deadline(args_.timeout, new_alarm::next_pulse_epoch(alarms_));
    if (args_.pulse_interval) {
      deadline = std::min(deadline, last_event_ + std::chrono::seconds(*args_.pulse_interval));
    }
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

bool is_handoff_child() { return common::env::get(HANDOFF_CHILD_ENV).has_value(); }

Clock::time_point compute_loop_deadline(std::uint64_t base_ms,
                                        std::optional<std::int64_t> next_alarm) {
  const auto now = Clock::now();
  const auto deadline = now + std::chrono::milliseconds(base_ms);
  if (!next_alarm) return deadline;
  const std::int64_t secs = std::max<std::int64_t>(0, *next_alarm - new_alarm::now_secs());
  return std::min(deadline, now + std::chrono::seconds(secs));
}

std::string pulse_line() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return std::string("PULSE_TRIGGER (") + buf + ")";
}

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
      auto st = common::spawn::exec_in_place(*exe, argv_rewrite(args.id, args.live, args.psyche),
                                             {{HANDOFF_CHILD_ENV, "1"}});
      std::fprintf(stderr, "kiv: poll: cannot hand over to %s: %s; polling on\n", exe->c_str(),
                   st.error().c_str());
    }
  }

  // Before the listener registers: a stop from then on must still end the
  // poll through its armed end, never by the signal's default action.
  common::signals::install_stop_handlers();
  auto listener = common::listener::PerchListener::bind(
      args.id, std::chrono::milliseconds(args.timeout));
  if (!listener.ok()) {
    std::fprintf(stderr, "kiv: poll: %s\n", listener.error().c_str());
    return 1;
  }
  // Frames still queued when the listener ends go to the perch's own spool.
  const std::string id = args.id;
  const fs::path kdir = common::kivery::kivery_dir();
  listener->set_on_orphan_frame([id, kdir](const std::string& payload) {
    const Delivery d = split_delivery(payload, true);
    (void)common::spool::spool_message(id, d.from, d.body, kdir);
  });
  if (auto st = write_record(args); !st.ok()) {
    std::fprintf(stderr, "kiv: poll: cannot set up perch '%s': %s\n", args.id.c_str(),
                 st.error().c_str());
    return 1;
  }
  Poller poller(args, std::move(*listener));
  return poller.run();
}

}  // namespace kiv::poll
