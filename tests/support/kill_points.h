// Kill points: runs one road of the system (a command that hands over a
// message or an input) again and again under the call tracer, each time
// killing the program (SIGKILL) right before its k-th state-changing call,
// k = 1, 2, ..., and after each run lets the road finish the way a user's
// machine would and checks its promise. A kill before a call is a crash
// after everything before it reached the kernel: the states a crash can
// leave on disk, in the order the program made them.
//
// A run counts its state-changing calls (StateChangeWatch): a write to a
// file or socket, a rename, an unlink, a sync, a truncate, a send, a
// socket's shut down or close after it wrote. The enumeration ends at the
// first k the run no longer reaches (so a road whose number of calls
// varies from run to run is still covered to its end).
//
// KIV_KILL_POINTS=all tries every k; KIV_KILL_POINTS=<k> that one alone
// (to replay a failure); otherwise a sample of them, spread over the road
// (the first and the last always among them, the rest moved by the test's
// seed), so the suite's run stays short while the full one (ctest -L
// killpoints) tries them all.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/syscall_trace.h"

namespace testing_support {

/// Whether to try every kill point or a sample.
enum class KillPointScope { Sample, All };

/// The variable that asks for every kill point ("all").
inline constexpr const char* KILL_POINTS_ENV = "KIV_KILL_POINTS";

/// All when KIV_KILL_POINTS is "all", else Sample.
KillPointScope kill_point_scope();

/// The one kill point KIV_KILL_POINTS names, if it is a number.
std::optional<long> kill_point_asked();

/// Kill points tried per road in a sample run.
inline constexpr long KILL_POINT_SAMPLE = 6;

struct KillPointRoad {
  /// Named in failures and in the road's summary line.
  std::string name;
  /// Sets the road up afresh (its own home) and says what to run traced.
  std::function<TraceRequest()> start;
  /// Called after the traced run: lets the road finish (the next reader
  /// runs, the next hook, a revive) and checks the promise with the test's
  /// assertions. `k` is the kill point (0: the run that was not killed).
  std::function<void(long k, const TraceResult& run)> finish;
  /// When set, the traced program runs in the background (its tracer in a
  /// process of its own) while this acts on it from the test: `pid` is the
  /// traced program's, `ended` answers once it has ended (a kill landed
  /// before it got where `during` waits for). The run's result is taken
  /// after `during` returns.
  std::function<void(pid_t pid, const std::function<bool()>& ended)> during;
  /// When set, only the calls of the processes it accepts are kill points
  /// (say, a road's own programs and not the stand-ins they start).
  std::function<bool(pid_t pid)> counts;
  /// When set, sees each state-changing call the run lets through (so not
  /// the one it is killed before), at the call's entry, in order: what of
  /// the road reached the kernel before the kill. Only for roads without
  /// `during`, whose tracer is the test's own process.
  std::function<void(const SyscallEntry& entry)> made;
};

/// A `counts` that accepts the processes running `program`.
std::function<bool(pid_t)> runs_program(const std::string& program);

/// What an enumeration did.
struct KillPointSummary {
  /// State-changing calls of the run that was not killed.
  long points = 0;
  /// Kill points tried (the run without a kill not counted).
  long tried = 0;
  /// The kill points tried, in order.
  std::vector<long> ks;
};

/// The ks a sample run tries among `points` kill points with `seed`: the
/// first, the last and up to KILL_POINT_SAMPLE - 2 spread between them.
std::vector<long> sample_kill_points(long points, std::uint32_t seed);

/// Runs `road` once without a kill, then killed at each chosen k; stops at
/// the first fatal test failure. Prints one summary line; returns nothing
/// useful when ptrace is refused (the caller skips or fails first: see
/// REQUIRE_TRACING in tracing_required.h).
KillPointSummary enumerate_kill_points(const KillPointRoad& road);

}  // namespace testing_support
