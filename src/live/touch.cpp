/*
 * Polls for psyche perches whose wrapper no longer runs and sends the Spine a message about each.
 * run_touch_wrapper checks the id pair, finds the Spine's process and hands its identity to Touch,
 * whose loop wakes at short ticks but checks only once per interval. A check passes the perches
 * that are up, with a fresh WrapperLookup, to PsycheWatch, which keeps miss counts and reported
 * deaths between checks. PsycheWatch sends nothing itself: its caller must call mark_reported
 * after a delivery, or the next check returns the same death again.
 */
#include "live/touch.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <thread>

#include "common/core/env.h"
#include "common/home/kivery.h"
#include "common/home/perch.h"
#include "common/home/types.h"
#include "common/ids/id_validate.h"
#include "common/platform/process.h"
#include "common/platform/signals.h"
#include "common/process/process_tree.h"
#include "kiv/send.h"
#include "live/boot_spine.h"
#include "live/wrapper_finder.h"

namespace live::touch {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

using common::id_validate::PSYCHE_SUFFIX;

// The error_code form does not throw; a lookup that fails reads as absent.
bool path_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// The id must end in PSYCHE_SUFFIX, which up_psyche_perches ensures; a shorter one would make the
// unsigned length wrap. "abc-psyche" gives "abc".
std::string self_of(const std::string& psyche_id) {
  return psyche_id.substr(0, psyche_id.size() - PSYCHE_SUFFIX.size());
}

// Whether each Self's wrapper runs, for one check: the pid files first, and
// the process list, read at most once, for those whose pid file names no
// wrapper.
class WrapperLookup {
 public:
  bool runs(const std::string& psyche_id) {
    const std::string self_id = self_of(psyche_id);
    if (const auto hint = wrapper_finder::read_pid_file(self_id);
        hint && wrapper_finder::is_wrapper_of(*hint, self_id)) {
      return true;
    }
    // Kept for the object's whole life, so a lookup must serve one check only; a later one would
    // still count wrappers that have since ended.
    if (!listed_) listed_ = wrapper_finder::list_wrappers();
    return std::any_of(listed_->begin(), listed_->end(),
                       [&](const auto& w) { return w.self_id == self_id; });
  }

 private:
  // Unset means not read yet; an empty list means read with none found, and is not read again.
  std::optional<std::vector<wrapper_finder::RunningWrapper>> listed_;
};

class Touch {
 public:
  Touch(std::string spine_id, std::string touch_id, common::process_tree::ProcessIdentity spine)
      : spine_id_(std::move(spine_id)),
        touch_id_(std::move(touch_id)),
        spine_(spine),
        log_(boot_spine::touch_log_path(touch_id_)),
        spine_ready_(common::kivery::ready_file(spine_id_)) {}

  void run() {
    const auto interval = check_interval();
    log("Touch '" + touch_id_ + "' watches the psyche wrappers for Spine '" + spine_id_ +
        "' (process " + std::to_string(spine_.pid) + "), every " +
        std::to_string(interval.count()) + " ms");
    auto next_check = Clock::now();
    while (!common::signals::stop_requested()) {
      // Tested at each tick and ahead of the check, so a Spine already seen to be gone is sent no
      // report.
      if (!common::process_tree::still_runs(spine_) || !path_exists(spine_ready_)) {
        log("the Spine is gone; ending");
        common::kivery::soft_stop_perch(common::kivery::perch_dir(touch_id_), touch_id_);
        break;
      }
      if (Clock::now() >= next_check) {
        check();
        // Counted from the end of the check, so a slow one never leads to a burst: with 30 s, a
        // check ending at 31 s puts the next at 61 s.
        next_check = Clock::now() + interval;
      }
      // An interval below TICK shortens the sleep too: 50 ms sleeps 50, 30000 ms sleeps 250.
      std::this_thread::sleep_for(std::min(TICK, interval));
    }
    if (common::signals::stop_requested()) log("asked to stop; ending");
  }

 private:
  void log(std::string_view message) const { boot_spine::log_line(log_, message); }

  void check() {
    WrapperLookup lookup;
    const auto dead = watch_.check(up_psyche_perches(),
                                   [&](const std::string& psyche) { return lookup.runs(psyche); });
    for (const auto& psyche_id : dead) {
      const std::string body = std::string(boot_spine::PSYCHE_DEAD_MARKER) + psyche_id;
      const auto sent = kiv::send::deliver_body(spine_id_, touch_id_, body);
      if (!sent.ok()) {
        // Not marked: the next check tries again.
        log("could not report '" + psyche_id + "' to the Spine: " + sent.error());
        continue;
      }
      watch_.mark_reported(psyche_id);
      log("reported " + body + " to the Spine");
    }
  }

  // The declaration order matters: log_ and spine_ready_ are built from these ids, whose
  // constructor parameters have been moved from by then.
  std::string spine_id_;
  std::string touch_id_;
  common::process_tree::ProcessIdentity spine_;
  fs::path log_;
  fs::path spine_ready_;
  PsycheWatch watch_;
};

int refuse(const std::string& message) {
  std::fprintf(stderr, "kiv: _touch-wrapper: %s\n", message.c_str());
  return 1;
}

}  // namespace

std::chrono::milliseconds check_interval() {
#ifdef KIV_TEST_SEAMS
  if (const auto text = common::env::get_non_empty("KIV_TEST_TOUCH_INTERVAL_MS")) {
    long long ms = 0;
    // The whole text must be a positive number: "500" is taken, while "500ms", "0" and an
    // overflowing value fall back to CHECK_INTERVAL.
    const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), ms);
    if (ec == std::errc() && end == text->data() + text->size() && ms > 0) {
      return std::chrono::milliseconds(ms);
    }
  }
#endif
  return CHECK_INTERVAL;
}

// With no wrapper found, the first check counts 1 and returns nothing, the second counts 2 and
// returns the id; later checks return it until it is marked.
std::vector<std::string> PsycheWatch::check(
    const std::vector<std::string>& up,
    const std::function<bool(const std::string&)>& wrapper_runs) {
  // A psyche perch that went down takes its count and its report with it.
  for (auto it = misses_.begin(); it != misses_.end();) {
    it = std::find(up.begin(), up.end(), it->first) == up.end() ? misses_.erase(it) : std::next(it);
  }
  for (auto it = reported_.begin(); it != reported_.end();) {
    it = std::find(up.begin(), up.end(), *it) == up.end() ? reported_.erase(it) : std::next(it);
  }
  std::vector<std::string> dead;
  for (const auto& psyche_id : up) {
    if (wrapper_runs(psyche_id)) {
      // Both records go, so a later death needs two new misses and is reported anew.
      misses_.erase(psyche_id);
      reported_.erase(psyche_id);
      continue;
    }
    int& misses = misses_[psyche_id];
    // Stops at the threshold, so a long death cannot overflow the count.
    if (misses < MISSES_FOR_DEATH) ++misses;
    if (misses >= MISSES_FOR_DEATH && !reported_.count(psyche_id)) dead.push_back(psyche_id);
  }
  return dead;
}

void PsycheWatch::mark_reported(const std::string& psyche_id) { reported_.insert(psyche_id); }

std::vector<std::string> up_psyche_perches() {
  std::vector<std::string> ids;
  for (const auto& entry : common::kivery::enumerate_perches()) {
    if (entry.info.state != common::types::PerchState::Psyche) continue;
    // A name that is only the suffix would leave an empty Self id.
    if (!entry.name.ends_with(PSYCHE_SUFFIX) || entry.name.size() == PSYCHE_SUFFIX.size()) continue;
    if (!common::id_validate::validate_agent_id(entry.name).ok()) continue;
    if (!path_exists(common::kivery::ready_file(entry.name))) continue;
    ids.push_back(entry.name);
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

int run_touch_wrapper(const cli::Commands::TouchWrapper& args) {
  if (auto check = boot_spine::check_pair(args.spine_id, args.touch_id); !check.ok()) {
    return refuse(check.error());
  }
  // Installed before the search, so a stop asked for during it is seen by the loop's first test.
  common::signals::install_stop_handlers();
  // The Touch lives only as long as the Spine that started it.
  std::optional<common::process_tree::ProcessIdentity> spine;
  for (const auto pid :
       wrapper_finder::find_command(boot_spine::SPINE_WRAPPER_COMMAND, args.spine_id)) {
    // A process that cannot be identified, for instance because it has just ended, is passed over
    // for the next.
    if ((spine = common::process_tree::identify(pid))) break;
  }
  if (!spine) {
    const std::string message =
        "no Spine '" + args.spine_id + "' runs; its Touch has nothing to serve";
    boot_spine::log_line(boot_spine::touch_log_path(args.touch_id), message);
    return refuse(message);
  }
  Touch touch(args.spine_id, args.touch_id, *spine);
  touch.run();
  return 0;
}

}  // namespace live::touch
