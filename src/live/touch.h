// The Touch: the hidden command `_touch-wrapper <SPINE_ID> <TOUCH_ID>`, the
// Spine's health-check loop, which the Spine starts detached (spine.h).
//
// Every check interval the Touch looks at each psyche perch that is up
// (state "psyche", an id ending in "-psyche", its ready file present) and
// asks the wrapper finder whether that Self's psyche wrapper runs: the pid
// file first (a pid there that names no wrapper of the Self is no wrapper),
// then the process list. A wrapper between two polls still runs, and one
// that hands over rewrites the pid file with its successor before it ends;
// so a psyche counts as dead only after MISSES_FOR_DEATH checks in a row
// found no wrapper. Each death is reported once, as the message
// "PSYCHE_DEAD: <psyche id>" from the Touch's perch to the Spine's
// (deliver_body); a wrapper seen again, or a psyche perch taken down, ends
// that death.
//
// The Touch signals nothing. It ends when the Spine it was started for is
// gone (that process no longer runs, or the Spine's ready file is gone),
// taking its own perch down, or on SIGINT, SIGTERM or SIGHUP. Its log is
// <home>/logs/<TOUCH_ID>/touch.log.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "cli/commands.h"

namespace live::touch {

/// Time between two checks of the psyche wrappers.
inline constexpr std::chrono::milliseconds CHECK_INTERVAL{30000};

/// Checks in a row without a wrapper after which a psyche counts as dead.
inline constexpr int MISSES_FOR_DEATH = 2;

/// How often the Touch looks whether its Spine is still there.
inline constexpr std::chrono::milliseconds TICK{250};

/// CHECK_INTERVAL; test builds (KIV_TEST_SEAMS) take the milliseconds in
/// KIV_TEST_TOUCH_INTERVAL_MS instead when it holds a positive number.
std::chrono::milliseconds check_interval();

/// What the Touch remembers between checks.
class PsycheWatch {
 public:
  /// One check. `up` holds the psyche perch ids that are up;
  /// `wrapper_runs(psyche_id)` tells whether that psyche's wrapper runs.
  /// Answers the psyche ids whose death is to be reported now: each has
  /// missed MISSES_FOR_DEATH checks in a row and has not been reported yet.
  std::vector<std::string> check(const std::vector<std::string>& up,
                                 const std::function<bool(const std::string&)>& wrapper_runs);

  /// Records that the death of `psyche_id` has been reported; until its
  /// wrapper is seen again or its perch goes down, it is not reported again.
  void mark_reported(const std::string& psyche_id);

 private:
  std::map<std::string, int> misses_;
  std::set<std::string> reported_;
};

/// The ids of the psyche perches that are up, sorted.
std::vector<std::string> up_psyche_perches();

/// Runs the Touch. Exit status 0 after a normal end; 1 for ids that cannot
/// be served or when no Spine of SPINE_ID runs.
int run_touch_wrapper(const cli::Commands::TouchWrapper& args);

}  // namespace live::touch
