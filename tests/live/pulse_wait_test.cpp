// `live pulse-wait`, run as an agent runs it: the built kiv in a session
// known by KIV_SESSION_ID.
#include "live/pulse_wait.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/home/kivery.h"
#include "common/home/perch.h"
#include "common/messaging/spool.h"
#include "support/child_process.h"
#include "support/perch_fixture.h"
#include "support/temp_home.h"

using common::types::PerchState;
using testing_support::make_perch;
using testing_support::run_kiv;

namespace {

constexpr const char* kSession = "0b6f3c52-7d1e-4a7e-9d61-2f4f1a9b8c10";

class PulseWaitTest : public testing_support::TempHomeTest {
 protected:
  testing_support::RunResult wait(const std::string& seconds) {
    return run_kiv({"live", "pulse-wait", seconds}, std::nullopt, {{"KIV_SESSION_ID", kSession}});
  }
};

TEST_F(PulseWaitTest, OneDeliveryOrThePulse) {
  make_perch({.id = "alpha", .session = kSession, .state = PerchState::Live});

  // With 0 seconds and nothing waiting, the pulse comes at once.
  auto run = wait("0");
  EXPECT_EQ(run.exit.code, 0) << run.err;
  EXPECT_TRUE(run.out.starts_with("PULSE_TRIGGER (")) << run.out;
  EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 1);

  // A message waiting comes first, one at a time.
  const auto kdir = common::kivery::kivery_dir();
  ASSERT_TRUE(common::spool::spool_message("alpha", "bob", "first", kdir).ok());
  ASSERT_TRUE(common::spool::spool_message("alpha", "bob", "second", kdir).ok());
  run = wait("0");
  EXPECT_EQ(run.exit.code, 0) << run.err;
  EXPECT_EQ(run.out, "<EVENT type=\"msg\" from=\"bob\">first</EVENT>\n");
  run = wait("30");
  EXPECT_EQ(run.out, "<EVENT type=\"msg\" from=\"bob\">second</EVENT>\n");

  // A quiet perch pulses after the seconds given.
  run = wait("1");
  EXPECT_EQ(run.exit.code, 0) << run.err;
  EXPECT_TRUE(run.out.starts_with("PULSE_TRIGGER (")) << run.out;

  // The perch stays the session's live perch.
  const auto record = common::kivery::read_info("alpha");
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->state, PerchState::Live);
  EXPECT_EQ(record->session_id, kSession);
  EXPECT_TRUE(testing_support::is_ready("alpha"));
}

TEST_F(PulseWaitTest, APollServingThePerchKeepsIt) {
  make_perch({.id = "alpha", .session = kSession, .state = PerchState::Live});
  testing_support::ChildSpec spec;
  spec.program = testing_support::kiv_exe();
  spec.args = {"poll", "alpha", "listen", "--live"};
  spec.set_env = {{"KIV_SESSION_ID", kSession}};
  testing_support::ChildProcess poll(spec);
  ASSERT_TRUE(testing_support::eventually([&] {
    return testing_support::poll_is_up("alpha", static_cast<std::uint32_t>(poll.pid()));
  }));

  const auto run = wait("0");
  EXPECT_EQ(run.exit.code, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err,
            "kiv: live pulse-wait: a poll already serves perch 'alpha'; its messages and pulses "
            "reach the session through that poll\n");
  EXPECT_TRUE(testing_support::poll_is_up("alpha", static_cast<std::uint32_t>(poll.pid())));
}

TEST_F(PulseWaitTest, NoLivePerchForTheSession) {
  const auto none = wait("0");
  EXPECT_EQ(none.exit.code, 1);
  EXPECT_EQ(none.err, "kiv: live pulse-wait: no live perch found for this session\n");
  // The session's perch is not a live agent's: it is not turned into one.
  make_perch({.id = "plain", .session = kSession, .state = PerchState::Listener});
  const auto listener = wait("0");
  EXPECT_EQ(listener.exit.code, 1);
  EXPECT_EQ(listener.err, none.err);
  EXPECT_EQ(common::kivery::read_info("plain")->state, PerchState::Listener);
}

}  // namespace
