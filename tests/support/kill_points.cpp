#include "support/kill_points.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string_view>

#include "support/test_seed.h"

namespace testing_support {

KillPointScope kill_point_scope() {
  const char* text = std::getenv(KILL_POINTS_ENV);
  return text != nullptr && std::string_view(text) == "all" ? KillPointScope::All
                                                            : KillPointScope::Sample;
}

std::vector<long> sample_kill_points(long points, std::uint32_t seed) {
  std::set<long> ks;
  if (points <= 0) return {};
  if (points <= KILL_POINT_SAMPLE) {
    for (long k = 1; k <= points; ++k) ks.insert(k);
    return {ks.begin(), ks.end()};
  }
  ks.insert(1);
  ks.insert(points);
  // The rest one to a stretch of the road, at a place in each stretch that
  // the seed moves, so runs with other seeds try other points.
  const long inner = KILL_POINT_SAMPLE - 2;
  const long span = points - 2;  // the points 2 .. points - 1
  for (long i = 0; i < inner; ++i) {
    const long from = 2 + span * i / inner;
    const long to = 2 + span * (i + 1) / inner;  // exclusive
    const long width = std::max(1L, to - from);
    ks.insert(from + static_cast<long>((seed + static_cast<std::uint32_t>(i) * 2654435761U) %
                                       static_cast<std::uint32_t>(width)));
  }
  return {ks.begin(), ks.end()};
}

bool traced(std::string& why) {
  TraceRequest probe;
  probe.argv = {"/bin/true"};
  const TraceResult r = trace_program(probe);
  if (!r.permitted) why = r.refused;
  return r.permitted;
}

namespace {

// One run of the road, killed before its k-th state-changing call (never
// when k is 0); the number of such calls it made comes back in `made`.
TraceResult run_once(const KillPointRoad& road, long k, long& made) {
  TraceRequest request = road.start();
  StateChangeWatch watch;
  made = 0;
  request.on_entry = [&](const SyscallEntry& entry) {
    if (!watch.is_state_changing(entry)) return TraceAction::Continue;
    ++made;
    return k > 0 && made == k ? TraceAction::Kill : TraceAction::Continue;
  };
  return trace_program(request);
}

}  // namespace

KillPointSummary enumerate_kill_points(const KillPointRoad& road) {
  KillPointSummary summary;
  long made = 0;
  {
    SCOPED_TRACE(road.name + ": the run without a kill");
    const TraceResult whole = run_once(road, 0, made);
    if (!whole.permitted) return summary;
    road.finish(0, whole);
    if (::testing::Test::HasFatalFailure()) return summary;
  }
  summary.points = made;

  const auto seed = test_seed().value_or(0);
  std::vector<long> ks;
  if (kill_point_scope() == KillPointScope::All) {
    for (long k = 1; k <= made; ++k) ks.push_back(k);
  } else {
    ks = sample_kill_points(made, seed);
  }
  for (std::size_t i = 0; i < ks.size(); ++i) {
    const long k = ks[i];
    SCOPED_TRACE(road.name + ": killed before state-changing call " + std::to_string(k) +
                 " (seed " + std::to_string(seed) + ")");
    const TraceResult run = run_once(road, k, made);
    road.finish(k, run);
    // Past the road's last call the run ends without a kill: nothing more
    // to try.
    if (!run.killed) break;
    summary.ks.push_back(k);
    ++summary.tried;
    if (::testing::Test::HasFatalFailure()) break;
    // A road that makes more calls this time than in the run without a
    // kill has more points to try: the full run goes on to them.
    const bool last = i + 1 == ks.size();
    if (last && run.killed && kill_point_scope() == KillPointScope::All) ks.push_back(k + 1);
  }
  std::printf("[ killpts  ] %s: %ld state-changing calls, %ld kill point(s) tried\n",
              road.name.c_str(), summary.points, summary.tried);
  return summary;
}

}  // namespace testing_support
