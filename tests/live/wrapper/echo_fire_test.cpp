// When the wrapper fires an echo commune: the gate on facts (injected ages),
// the real sentinel (its creation time, where the file system keeps one),
// the pulse override, the arguments, and both roads with a recording start.
#include "live/wrapper/echo_fire.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/home/perch.h"
#include "common/home/types.h"
#include "common/platform/file_times.h"
#include "live/wrapper/lifecycle.h"
#include "support/temp_home.h"

namespace fs = std::filesystem;
using namespace live::wrapper;
using namespace std::chrono_literals;
using testing_support::write_file;

namespace {

// Has the 8-4-4-4-12 hex shape the firing code accepts as a session id. Tests that expect a start
// use this one, because an id such as "not-a-claude-session" or "../../etc" is turned away before
// any start.
constexpr const char* kSession = "0a1b2c3d-1111-4222-8333-444455556666";

// Feeds the gate plain facts, so no file or clock is involved. A missing sentinel decides first,
// even with a zero window. An existing one whose age is unknown fires. Otherwise the age is held
// against the window, and reaching it is enough: 900s of 900s fires, while 899s is still fresh
// with 1s remaining.
TEST(EchoFireGate, Table) {
  const SentinelAge window = ECHO_COMMUNE_WINDOW;
  struct Case {
    bool exists;
    std::optional<SentinelAge> age;
    SentinelAge window;
    EchoFireVerdict want;
  };
  // A fresh verdict carries window minus age, so 2s of 900s leaves 898s. The SentinelAge::max()
  // row keeps the comparison honest at the top of the range, where adding anything to the age
  // would overflow.
  const std::vector<Case> cases = {
      {false, std::nullopt, window, EchoFireVerdict::no_sentinel()},
      {false, std::nullopt, 0s, EchoFireVerdict::no_sentinel()},
      {true, std::nullopt, window, EchoFireVerdict::fire()},
      {true, 2s, window, EchoFireVerdict::fresh(898s)},
      {true, 2s, 0s, EchoFireVerdict::fire()},
      {true, 900s, window, EchoFireVerdict::fire()},
      {true, 899s, window, EchoFireVerdict::fresh(1s)},
      {true, 0s, window, EchoFireVerdict::fresh(900s)},
      {true, SentinelAge::max(), window, EchoFireVerdict::fire()},
  };
  for (const auto& c : cases) {
    // The -1 in the failure message stands for an unknown age, since an empty optional has no
    // count to print.
    EXPECT_EQ(decide_echo_fire(c.exists, c.age, c.window), c.want)
        << c.exists << " " << (c.age ? c.age->count() : -1);
  }
  EXPECT_EQ(ECHO_COMMUNE_WINDOW, 900s);
  EXPECT_EQ(debug_string(EchoFireVerdict::fresh(1500ms)), "SkipSentinelFresh { remaining: 1.5s }");
  EXPECT_EQ(debug_string(EchoFireVerdict::fire()), "Fire");
  EXPECT_EQ(debug_string(EchoFireVerdict::no_sentinel()), "SkipNoSentinel");
}

// The remaining time is rounded up to whole seconds, raised to at least 60, then capped at the
// period. The cap comes last, which is why 30s with a period of 20 gives 20 and not 60.
TEST(EchoFireGate, PulseOverrideTable) {
  const std::vector<std::tuple<SentinelAge, std::uint64_t, std::uint64_t>> cases = {
      {0s, 1200, 60},
      {30s, 1200, 60},
      {59s, 1200, 60},
      {60s, 1200, 60},
      {61s, 1200, 61},
      {500s, 1200, 500},
      {60s + 1ns, 1200, 61},  // rounded up
      {840s, 1200, 840},
      {60s, 1200, 60},
      // Never above the period.
      {500s, 300, 300},
      {30s, 20, 20},
  };
  for (const auto& [remaining, period, want] : cases) {
    EXPECT_EQ(pulse_override_for(remaining, period), want) << remaining.count() << " " << period;
  }
  // The ages of the examples: 14 minutes, 10 minutes, 899 seconds.
  EXPECT_EQ(pulse_override_for(ECHO_COMMUNE_WINDOW - 14min, 1200), 60u);
  // 900s less 10 minutes leaves 300s, which passes through unchanged. 899s of age leaves 1s, which
  // is raised to the floor of 60.
  EXPECT_EQ(pulse_override_for(ECHO_COMMUNE_WINDOW - 10min, 1200), 300u);
  EXPECT_EQ(pulse_override_for(ECHO_COMMUNE_WINDOW - 899s, 1200), 60u);
}

// The order is fixed: the subcommand, then --force, then --forward-to-self, then the session, Self
// and psyche ids. Each flag appears only when its own bool is set, and the ids keep their order
// whichever flags stand before them.
TEST(EchoFireGate, InnerArguments) {
  using V = std::vector<std::string>;
  EXPECT_EQ(build_inner_argv("uuid-c", "self-c", "psyche-c", false, false),
            (V{"_echo-commune", "uuid-c", "self-c", "psyche-c"}));
  EXPECT_EQ(build_inner_argv("uuid-f", "self-f", "psyche-f", true, true),
            (V{"_echo-commune", "--force", "--forward-to-self", "uuid-f", "self-f", "psyche-f"}));
  EXPECT_EQ(build_inner_argv("u", "s", "p", true, false),
            (V{"_echo-commune", "--force", "u", "s", "p"}));
  EXPECT_EQ(build_inner_argv("u", "s", "p", false, true),
            (V{"_echo-commune", "--forward-to-self", "u", "s", "p"}));
}

class EchoFireTest : public testing_support::TempHomeTest {
 protected:
  EchoFireTest() {
    state_.self_id = "t";
    state_.psyche_id = "t-psyche";
    state_.period = 1200;
    state_.exe = "/path/to/kiv";
    state_.log_path = wrapper_log_path("t");
    // Records the attempt before it looks at fail_start_, so starts_ counts failed starts as well.
    // The flag is read on each call through the captured this, which lets a test turn failure on
    // halfway. The returned 4242 is the pid the log lines are checked for.
    start_ = [this](const fs::path& exe,
                    const std::vector<std::string>& args) -> common::Result<std::uint32_t> {
      starts_.push_back({exe, args});
      if (fail_start_) return common::Result<std::uint32_t>::failure("no such file");
      return 4242u;
    };
    sentinel_ = common::kivery::more_done_sentinel_path("t");
  }

  // Writes the record from which the cadence road takes the Self's session. A failed ASSERT here
  // returns from this helper only; the calling test is marked failed but runs on.
  void self_record(const std::string& session) {
    auto info = common::types::InfoJson::create(
        "t", "live", 1, session, common::types::PerchState::Live, std::nullopt, std::nullopt);
    ASSERT_TRUE(common::kivery::write_info("t", info).ok());
  }

  // Asks about the home directory and not the sentinel, so it can be called whether or not a
  // sentinel exists. Tests that need a real age skip themselves when this is false.
  bool birth_times_kept() const { return common::file_times::creation_time(home()).has_value(); }

  // Reads the log afresh on each call and strips the leading "[hh:mm:ss] ", so that whole lines
  // can be compared. A log that was never written gives an empty list.
  std::vector<std::string> log_lines() const {
    std::vector<std::string> lines;
    std::ifstream in(state_.log_path);
    for (std::string line; std::getline(in, line);) {
      lines.push_back(std::regex_replace(line, std::regex(R"(^\[\d\d:\d\d:\d\d\] )"), ""));
    }
    return lines;
  }

  struct Start {
    fs::path exe;
    std::vector<std::string> args;
  };
  WrapperState state_;
  DetachedStart start_;
  std::vector<Start> starts_;
  bool fail_start_ = false;
  fs::path sentinel_;
};

// The file system stamps a creation with a clock that lags the system
// clock by up to one timer tick (a few milliseconds); kApart, the time
// between two creations the test tells apart, is well beyond that.
constexpr auto kStampLag = 20ms;
// Three times kStampLag, so an age taken from the wrong creation cannot hide inside the allowance
// for a late stamp.
constexpr auto kApart = 60ms;

TEST_F(EchoFireTest, RealSentinelAgesFromItsCreation) {
  EXPECT_EQ(evaluate_echo_fire(sentinel_, ECHO_COMMUNE_WINDOW), EchoFireVerdict::no_sentinel());
  EXPECT_FALSE(should_fire(sentinel_, 0s));
  write_file(sentinel_, "");
  // Placed after the checks that hold on any file system; everything below needs a real creation
  // time.
  if (!birth_times_kept()) GTEST_SKIP() << "this file system keeps no creation times";
  const auto age = sentinel_age(sentinel_);
  ASSERT_TRUE(age.has_value());
  EXPECT_LT(*age, 5s);
  const auto fresh = evaluate_echo_fire(sentinel_, ECHO_COMMUNE_WINDOW);
  EXPECT_EQ(fresh.kind, EchoFireVerdict::Kind::SkipSentinelFresh);
  EXPECT_GT(fresh.remaining, 0s);
  EXPECT_LE(fresh.remaining, ECHO_COMMUNE_WINDOW);
  EXPECT_FALSE(should_fire(sentinel_, ECHO_COMMUNE_WINDOW));
  EXPECT_TRUE(should_fire(sentinel_, 0s));

  // A rewrite keeps the creation time; removal and re-creation start anew.
  std::this_thread::sleep_for(kApart);
  write_file(sentinel_, "again");
  // The sleep lasts at least kApart, so a smaller age would mean that the rewrite had restarted
  // the count.
  EXPECT_GE(*sentinel_age(sentinel_), kApart);
  fs::remove(sentinel_);
  EXPECT_FALSE(should_fire(sentinel_, 0s));
  // The new file's age counts from its own creation: at most the time since
  // just before it was written (however long a busy machine took), where
  // the old one's would be at least kApart more.
  const auto before = std::chrono::system_clock::now();
  write_file(sentinel_, "");
  const auto new_age = sentinel_age(sentinel_);
  const auto since = std::chrono::system_clock::now() - before;
  ASSERT_TRUE(new_age.has_value());
  // Both clock readings bracket the write and the age query, so a correct age fits within since
  // plus the 20ms allowance. Had the old creation time survived, the age would be at least since
  // plus 60ms and fail here.
  EXPECT_LE(*new_age, since + kStampLag);
  EXPECT_FALSE(should_fire(sentinel_, ECHO_COMMUNE_WINDOW));
  EXPECT_TRUE(should_fire(sentinel_, 0s));
}

// The usual quiet round: the normal period stays in force and not even a log line is written.
TEST_F(EchoFireTest, CadenceWithoutSentinelDoesNothing) {
  fire_echo_commune_if_due(state_, start_);
  EXPECT_TRUE(starts_.empty());
  EXPECT_EQ(state_.next_pulse_override, std::nullopt);
  EXPECT_TRUE(log_lines().empty());
}

TEST_F(EchoFireTest, CadenceWithAFreshSentinelShortensTheNextPoll) {
  write_file(sentinel_, "");
  if (!birth_times_kept()) GTEST_SKIP() << "this file system keeps no creation times";
  fire_echo_commune_if_due(state_, start_);
  EXPECT_TRUE(starts_.empty());
  ASSERT_TRUE(state_.next_pulse_override.has_value());
  // Allows up to 5s between writing the sentinel and judging it. The upper bound is the whole
  // window, reached at an age near zero because the seconds are rounded up.
  EXPECT_GE(*state_.next_pulse_override, 895u);
  EXPECT_LE(*state_.next_pulse_override, 900u);
  // About 900s still remain, but the cap at the period wins, so the override becomes 120.
  state_.period = 120;
  fire_echo_commune_if_due(state_, start_);
  EXPECT_EQ(state_.next_pulse_override, 120u);
}

TEST_F(EchoFireTest, CadenceFiresForTheSelfsSessionAndRemovesTheSentinel) {
  // A zero window makes any existing sentinel due, whatever its age.
  self_record(kSession);
  write_file(sentinel_, "");
  fire_echo_commune_if_due(state_, start_, 0s);
  ASSERT_EQ(starts_.size(), 1u);
  EXPECT_EQ(starts_[0].exe, fs::path("/path/to/kiv"));
  // The session comes from the record written above, and the cadence road passes neither flag.
  EXPECT_EQ(starts_[0].args,
            (std::vector<std::string>{"_echo-commune", kSession, "t", "t-psyche"}));
  EXPECT_FALSE(fs::exists(sentinel_));
  const std::vector<std::string> want = {
      "[ECHO-CADENCE] .more-done is due; firing the echo commune",
      "[ECHO-CADENCE] _echo-commune started pid=4242"};
  EXPECT_EQ(log_lines(), want);
  // The next round finds no sentinel and fires nothing.
  fire_echo_commune_if_due(state_, start_, 0s);
  EXPECT_EQ(starts_.size(), 1u);
}

// Goes through three obstacles in turn: no record, a session id of the wrong shape, and a start
// that fails. The sentinel has to outlive them all, or the commune that was due would be lost
// without having run.
TEST_F(EchoFireTest, CadenceThatCannotFireKeepsTheSentinel) {
  write_file(sentinel_, "");
  fire_echo_commune_if_due(state_, start_, 0s);  // no record of the Self
  EXPECT_EQ(log_lines().back(),
            "[ECHO-CADENCE] echo commune due, but the record of t names no session; skipped");
  self_record("not-a-claude-session");
  fire_echo_commune_if_due(state_, start_, 0s);
  EXPECT_NE(log_lines().back().find("the session id is not a Claude session id"),
            std::string::npos);
  self_record(kSession);
  fail_start_ = true;
  fire_echo_commune_if_due(state_, start_, 0s);
  EXPECT_EQ(log_lines().back(), "[ECHO-CADENCE] _echo-commune spawn failed: no such file");
  EXPECT_TRUE(fs::exists(sentinel_));
  // Only the last round got as far as the start function; the first two stopped before it.
  EXPECT_EQ(starts_.size(), 1u);
}

// No sentinel and no record are written here: the forced road takes its session from the argument
// and does not consult the gate. The bool becomes --forward-to-self, while the source shows up in
// the log line and not among the arguments.
TEST_F(EchoFireTest, ForcedFireStartsDetachedWithTheFlagsEvenWithoutASentinel) {
  fire_echo_commune_force(state_, kSession, true, "clear", start_);
  ASSERT_EQ(starts_.size(), 1u);
  EXPECT_EQ(starts_[0].exe, fs::path("/path/to/kiv"));
  EXPECT_EQ(starts_[0].args,
            (std::vector<std::string>{"_echo-commune", "--force", "--forward-to-self", kSession,
                                      "t", "t-psyche"}));
  fire_echo_commune_force(state_, kSession, false, "compact", start_);
  EXPECT_EQ(starts_[1].args,
            (std::vector<std::string>{"_echo-commune", "--force", kSession, "t", "t-psyche"}));
  const auto lines = log_lines();
  // Two lines for each fire, one before the start and one with its result.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], std::string("[FIRE-EC] spawning _echo-commune --force prior_session=") +
                          kSession + " forward_to_self=true source=clear");
  EXPECT_EQ(lines[1], "[FIRE-EC] _echo-commune started pid=4242");
  // Only the cadence road shortens the next poll; a forced fire leaves the pulse alone.
  EXPECT_FALSE(state_.next_pulse_override.has_value());

  fail_start_ = true;
  fire_echo_commune_force(state_, kSession, false, "clear", start_);
  EXPECT_EQ(log_lines().back(), "[FIRE-EC] _echo-commune spawn failed: no such file");
}

// The shape check sits in the function that does the starting, so force does not get round it. The
// false return tells the caller that nothing was started.
TEST_F(EchoFireTest, ASessionIdOfAnotherShapeIsNeverStarted) {
  EXPECT_FALSE(fire_echo_commune_inner(state_, "../../etc", true, false, "[FIRE-EC]", start_));
  EXPECT_TRUE(starts_.empty());
}

}  // namespace
