// What a sample of kill points tries: one occurrence of every kind, and
// every occurrence of a move, whatever the seed (a window between two moves
// is often one occurrence wide, and a sample that drew one occurrence of a
// kind missed it most runs).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/kill_points.h"

namespace {

using testing_support::is_move;
using testing_support::point_kind;
using testing_support::sample_kill_points;

TEST(KillPointSample, MovesAreTheCallsThatHandSomethingOn) {
  const struct {
    const char* point;
    bool move;
  } cases[] = {
      {"kiv poll:rename:<home>/kivery/x/taken-inputs.json.*.tmp->taken-inputs.json#1", true},
      {"kiv _psyche-wrapper:unlink:<home>/kivery/x/taken-inputs.json#1", true},
      {"kiv _psyche-wrapper:openat:<home>/kivery/x/pending-turn.json#2", true},
      {"kiv poll:shutdown:tcp#1", true},
      {"kiv poll:close:socket#2", true},
      {"kiv _psyche-wrapper:write:pipe#2", true},
      {"kiv send:write:<stdout>#1", true},
      {"kiv live stop:kill:kiv poll SIGTERM#1", true},
      {"kiv _psyche-wrapper:write:<home>/logs/x/wrapper.log#12", false},
      {"kiv poll:fsync:<home>/kivery/x#1", false},
      {"kiv poll:mkdir:<home>/kivery/x/spool.overflow#1", false},
      // SQLite's own files are left to SQLite.
      {"kiv poll:pwrite64:<home>/kivery/x/spool.db-wal#3", false},
      {"kiv poll:unlink:<home>/kivery/x/spool.db-journal#1", false},
      {"kiv poll:fdatasync:<home>/kivery#3", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_move(c.point), c.move) << c.point;
}

TEST(KillPointSample, EveryMoveAndOneOfEachKind) {
  const std::vector<std::string> points = {
      "kiv _psyche-wrapper:write:<home>/logs/x/wrapper.log#1",
      "kiv _psyche-wrapper:write:pipe#1",
      "kiv _psyche-wrapper:write:<home>/logs/x/wrapper.log#2",
      "kiv _psyche-wrapper:unlink:<home>/kivery/x/taken-inputs.json#1",
      "kiv _psyche-wrapper:write:<home>/logs/x/wrapper.log#3",
      "kiv _psyche-wrapper:write:pipe#2",
      "kiv _psyche-wrapper:write:<home>/logs/x/wrapper.log#4",
  };
  for (const std::uint32_t seed : {0U, 1U, 7U, 4242U, 4294967295U}) {
    const auto sample = sample_kill_points(points, seed);
    const auto has = [&](const std::string& p) {
      return std::find(sample.begin(), sample.end(), p) != sample.end();
    };
    EXPECT_TRUE(has(points[1]) && has(points[3]) && has(points[5])) << "seed " << seed;
    EXPECT_EQ(
        std::count_if(sample.begin(), sample.end(),
                      [&](const std::string& p) { return point_kind(p) == point_kind(points[0]); }),
        1)
        << "seed " << seed;
    EXPECT_TRUE(std::is_sorted(sample.begin(), sample.end(),
                               [&](const auto& a, const auto& b) {
                                 return std::find(points.begin(), points.end(), a) <
                                        std::find(points.begin(), points.end(), b);
                               }))
        << "seed " << seed;
  }
}

}  // namespace
