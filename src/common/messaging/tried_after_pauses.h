// Trying a step again after short pauses: for a failure that may pass in a
// moment (a disk full for an instant, an I/O error that went by), where
// giving up at once costs more than the pauses (a printed message shown
// once more, a session log left unsealed). The pauses are the caller's
// named wait (waits.h, or its module's own table); this is the one way
// they are spent.
#pragma once

#include <chrono>
#include <span>
#include <thread>

namespace common::waits {

/// Runs `attempt`, then again after each of `pauses` in turn while its
/// answer is a failure that `worth_another` (given that answer) says a new
/// try may mend. Answers the last try's answer, which converts to true on
/// success.
template <typename Attempt, typename WorthAnother>
auto tried_after_pauses(std::span<const std::chrono::milliseconds> pauses, const Attempt& attempt,
                        const WorthAnother& worth_another) {
  auto answer = attempt();
  for (const auto pause : pauses) {
    if (answer || !worth_another(answer)) break;
    std::this_thread::sleep_for(pause);
    answer = attempt();
  }
  return answer;
}

/// As above, every failure worth another try.
template <typename Attempt>
auto tried_after_pauses(std::span<const std::chrono::milliseconds> pauses, const Attempt& attempt) {
  return tried_after_pauses(pauses, attempt, [](const auto&) { return true; });
}

}  // namespace common::waits
