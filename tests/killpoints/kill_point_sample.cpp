// What a sample of kill points tries: one occurrence of every kind, and
// every occurrence of a move, whatever the seed (a window between two moves
// is often one occurrence wide, and a sample that drew one occurrence of a
// kind missed it most runs).
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/kill_points.h"
#include "support/log_power_loss.h"
#include "support/temp_home.h"

namespace {

namespace fs = std::filesystem;
using testing_support::fault_errors;
using testing_support::is_move;
using testing_support::LogPowerLoss;
using testing_support::parse_fault_point;
using testing_support::point_kind;
using testing_support::sample_fault_points;
using testing_support::sample_kill_points;
using testing_support::tells_of_fault;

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

// A failing write answers only what the call could meet on a real disk:
// ENOSPC where the call takes room, EIO anywhere.
TEST(KillPointSample, FailingWritesAnswerWhatTheCallCanMeet) {
  const struct {
    const char* point;
    std::vector<int> errors;
  } cases[] = {
      {"kiv _psyche-wrapper:write:<home>/kivery/x/pending-turn.json.*.tmp#1", {ENOSPC, EIO}},
      {"kiv poll:fsync:<home>/kivery/x#2", {ENOSPC, EIO}},
      {"kiv poll:rename:<home>/kivery/x/taken-inputs.json.*.tmp->taken-inputs.json#1",
       {ENOSPC, EIO}},
      {"kiv send:openat(c):<home>/kivery/x/.has-messages#1", {ENOSPC, EIO}},
      {"kiv poll:pwrite64:<home>/kivery/x/spool.db-wal#3", {ENOSPC, EIO}},
      // A removal frees room, a read takes none: only a failing device.
      {"kiv _psyche-wrapper:unlink:<home>/kivery/x/pending-turn.json#1", {EIO}},
      {"kiv _psyche-wrapper:openat(r):<home>/kivery/x/taken-inputs.json#4", {EIO}},
      // Not the file system's calls.
      {"kiv poll:shutdown:tcp#1", {}},
      {"kiv live stop:kill:kiv poll SIGTERM#1", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(fault_errors(c.point), c.errors) << c.point;
}

TEST(KillPointSample, FailingWritesAreNamedAndReplayed) {
  const struct {
    const char* name;
    bool parsed;
    int error;
    bool lasting;
  } cases[] = {
      {"kiv poll:fsync:<home>/kivery/x#2+ENOSPC", true, ENOSPC, false},
      {"kiv poll:fsync:<home>/kivery/x#2+EIO...", true, EIO, true},
      {"kiv poll:fsync:<home>/kivery/x#2+ENOSPC...", true, ENOSPC, true},
      {"kiv poll:fsync:<home>/kivery/x#2+power@half", false, 0, false},
      {"kiv poll:fsync:<home>/kivery/x#2", false, 0, false},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_fault_point(c.name);
    ASSERT_EQ(parsed.has_value(), c.parsed) << c.name;
    if (!parsed) continue;
    EXPECT_EQ(parsed->first, "kiv poll:fsync:<home>/kivery/x#2");
    EXPECT_EQ(parsed->second.error, c.error) << c.name;
    EXPECT_EQ(parsed->second.persistent, c.lasting) << c.name;
    EXPECT_EQ(testing_support::fault_point(parsed->first, parsed->second), c.name);
  }
}

TEST(KillPointSample, EveryMoveAndOneOfEachKindFailed) {
  const std::vector<std::string> points = {
      "kiv _psyche-wrapper:write:<home>/logs/x/wrapper.log#1",
      "kiv _psyche-wrapper:openat(r):<home>/kivery/x/taken-inputs.json#1",
      "kiv _psyche-wrapper:write:<home>/logs/x/wrapper.log#2",
      "kiv _psyche-wrapper:unlink:<home>/kivery/x/taken-inputs.json#1",
      "kiv _psyche-wrapper:openat(r):<home>/kivery/x/taken-inputs.json#2",
      "kiv _psyche-wrapper:rename:<home>/kivery/x/pending-turn.json.*.tmp->pending-turn.json#1",
      "kiv _psyche-wrapper:write:<home>/logs/x/wrapper.log#3",
  };
  std::set<std::string> faults_of_the_log;
  for (const std::uint32_t seed : {0U, 1U, 7U, 4242U, 4294967295U, 12U, 99U, 31337U}) {
    const auto sample = sample_fault_points(points, seed);
    std::map<std::string, int> kinds;
    for (const auto& name : sample) {
      const auto parsed = parse_fault_point(name);
      ASSERT_TRUE(parsed.has_value()) << name;
      ++kinds[point_kind(parsed->first)];
      const auto errors = fault_errors(parsed->first);
      EXPECT_NE(std::find(errors.begin(), errors.end(), parsed->second.error), errors.end())
          << name << ": an error the call cannot meet";
      if (point_kind(parsed->first) == point_kind(points[0])) {
        faults_of_the_log.insert(name.substr(name.find('+')));
      }
    }
    // The moves (the removal, the rename) each, one of every other kind.
    EXPECT_EQ(kinds.size(), 4U) << "seed " << seed;
    for (const auto& [kind, n] : kinds) EXPECT_EQ(n, 1) << kind << ", seed " << seed;
  }
  // The seed moves the error and whether the fault lasts.
  EXPECT_GE(faults_of_the_log.size(), 3U) << testing::PrintToString(faults_of_the_log);
}

// A command that failed under a failing write tells its user in one line
// naming the file and the cause.
TEST(KillPointSample, TheUserIsToldTheFileAndTheCause) {
  const struct {
    const char* err;
    int error;
    bool told;
  } cases[] = {
      {"kiv: cannot save /h/kivery/alice/spool.db: No space left on device\n", ENOSPC, true},
      {"error: spool.db: database or disk is full (sqlite code 13)\n", ENOSPC, true},
      {"kiv: pending-turn.json: Input/output error\n", EIO, true},
      {"kiv: could not deliver\n", ENOSPC, false},
      {"kiv: No space left on device\n", ENOSPC, false},
      {"kiv: attempt to write a readonly database (sqlite code 8)\n", ENOSPC, false},
      {"kiv: /h/x/spool.db: No space left on device\n", EIO, false},
      {"", EIO, false},
  };
  for (const auto& c : cases) EXPECT_EQ(tells_of_fault(c.err, c.error), c.told) << c.err;
}

// What the power-loss model takes back of a write-ahead log: only what a
// traced process wrote since the last sync, never what another process
// wrote or synced (a helper command a road runs untraced commits at FULL
// beside a traced connection at NORMAL: taking back its frames would be a
// loss the disk never makes).
// One step of a case: what happens to the log before the power goes.
struct Step {
  enum Kind { Traced, Other, Sync, Checkpoint } kind;
  std::uint64_t offset = 0;
  std::size_t length = 0;
};

struct Case {
  const char* name;
  std::size_t before;  // what the log held before the traced run wrote it
  std::vector<Step> steps;
  const char* length;  // of the loss: "0", "half", "less1"
  std::uintmax_t left;
};

void write_at(const fs::path& path, std::uint64_t offset, const std::string& bytes) {
  std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
  out.seekp(static_cast<std::streamoff>(offset));
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(LogPowerLoss, TakesBackOnlyWhatATracedProcessLeftUnsynced) {
  const Case cases[] = {
      {"a commit at NORMAL", 32, {{Step::Traced, 32, 100}}, "0", 32},
      {"a commit at FULL", 32, {{Step::Traced, 32, 100}, {Step::Sync}}, "0", 132},
      {"another process's commit after ours (its sync took ours too)",
       32,
       {{Step::Traced, 32, 100}, {Step::Other, 132, 100}},
       "0",
       232},
      {"ours after another's", 32, {{Step::Other, 32, 100}, {Step::Traced, 132, 100}}, "0", 132},
      {"ours, then a checkpoint elsewhere",
       32,
       {{Step::Traced, 32, 100}, {Step::Checkpoint}},
       "0",
       132},
      {"the log started over: its header synced, a commit over the old frames",
       300,
       {{Step::Traced, 0, 32}, {Step::Sync}, {Step::Traced, 32, 100}},
       "0",
       32},
      {"halfway through what is unsynced", 32, {{Step::Traced, 32, 100}}, "half", 82},
      {"one byte short", 32, {{Step::Traced, 32, 100}}, "less1", 131},
      {"nothing written", 32, {}, "0", 32},
  };
  const testing_support::TempDir home;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path log = home.path() / "spool.db-wal";
    const fs::path index = home.path() / "spool.db-shm";
    std::ofstream(log, std::ios::binary | std::ios::trunc) << std::string(c.before, 'o');
    std::ofstream(index, std::ios::binary | std::ios::trunc) << std::string(136, 'i');
    LogPowerLoss model;
    char fill = 'a';
    for (const auto& step : c.steps) {
      const std::string bytes(step.length, fill++);
      switch (step.kind) {
        case Step::Traced:
          model.written(log.string(), step.offset, bytes);
          write_at(log, step.offset, bytes);
          break;
        case Step::Other:
          write_at(log, step.offset, bytes);
          break;
        case Step::Sync:
          model.synced(log.string());
          break;
        case Step::Checkpoint:
          // nBackfill moves.
          write_at(index, 96, std::string(4, '\x01'));
          break;
      }
    }
    const auto written = fs::file_size(log);
    const auto cut = model.tear(c.length);
    EXPECT_EQ(fs::file_size(log), c.left);
    EXPECT_EQ(cut.empty(), c.left == written);
    // A cut log's index is read afresh by the next connection.
    EXPECT_EQ(read_all(index).substr(0, 96), std::string(96, cut.empty() ? 'i' : '\0'));
  }
}

}  // namespace
