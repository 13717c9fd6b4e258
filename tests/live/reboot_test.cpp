// `reboot`, run as an agent runs it: the built kiv, with psyche_wrapper
// stand-ins as the agents' wrappers.
#include "live/reboot.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "common/platform/process.h"
#include "live/psyche_status.h"
#include "live/wrapper_finder.h"
#include "support/perch_fixture.h"
#include "support/standin_wrapper.h"

using common::types::PerchState;
using testing_support::make_perch;

namespace {

class RebootTest : public testing_support::StandInWrapperTest {
 protected:
  RebootTest() { env_.set("STANDIN_PUBLISH_MS", "20"); }

  // The argument list of the agent's wrapper named by its pid file.
  std::vector<std::string> wrapper_args(const std::string& id) {
    // An absent pid file gives an empty list, which the size check in the test turns into a
    // failure before an index is used.
    const auto pid = live::wrapper_finder::read_pid_file(id);
    return pid ? common::process::command_line_of(*pid) : std::vector<std::string>{};
  }
};

TEST_F(RebootTest, ALiveAgentIsRevivedWithItsWrappersPeriod) {
  ASSERT_EQ(kiv({"live", "start", "alpha", "--period", "90"}).exit.code, 0);
  const auto first = (*wait_for_record())["pid"].get<pid_t>();

  // In the wrapper's arguments index 3 is the period and index 4 the generation. The first start
  // ran with period 90 as generation 1, so the revived wrapper must show 90 and 2.
  const auto reboot = kiv({"reboot", "alpha"});
  ASSERT_EQ(reboot.exit.code, 0) << reboot.err;
  EXPECT_TRUE(ends(first));
  auto args = wrapper_args("alpha");
  ASSERT_GE(args.size(), 5u);
  EXPECT_NE(live::wrapper_finder::read_pid_file("alpha"), static_cast<std::uint32_t>(first));
  EXPECT_EQ(args[3], "90");
  EXPECT_EQ(args[4], "2");
  EXPECT_EQ(live::context::read_psyche_status("alpha")->generation, 2u);

  // With no wrapper running, the default period.
  const auto second = static_cast<pid_t>(*live::wrapper_finder::read_pid_file("alpha"));
  ::kill(second, SIGKILL);
  // The killed wrapper must be gone before the next reboot, or its period of 90 could still be
  // carried over.
  ASSERT_TRUE(ends(second));
  ASSERT_EQ(kiv({"reboot", "alpha"}).exit.code, 0);
  args = wrapper_args("alpha");
  ASSERT_GE(args.size(), 5u);
  EXPECT_EQ(args[3], std::to_string(live::start::DEFAULT_PERIOD));
  // The generation still rises from 2 to 3: it continues from the stored status, not from a
  // running process.
  EXPECT_EQ(args[4], "3");
}

TEST_F(RebootTest, OtherPerchesAndErrors) {
  constexpr const char* kSession = "0b6f3c52-7d1e-4a7e-9d61-2f4f1a9b8c10";
  make_perch({.id = "plain", .session = kSession, .state = PerchState::Listener});
  const std::string not_live =
      "kiv: reboot: 'plain' is a listener perch, not a live agent; to restart it, stop it (kiv "
      "stop plain) and start a new poll for it (kiv poll plain listen)\n";
  // Each case must exit with 1, print nothing on stdout and give exactly this text on stderr. The
  // env entries are passed to that one run.
  const struct {
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
    std::string err;
  } cases[] = {
      {{"reboot", "plain"}, {}, not_live},
      // The session's own perch, found by its session.
      {{"reboot"}, {{"KIV_SESSION_ID", kSession}}, not_live},
      {{"reboot"}, {}, "kiv: reboot: no perch found for this session; pass ID explicitly\n"},
      {{"reboot", "nobody"}, {}, "kiv: reboot: no perch 'nobody'\n"},
      {{"reboot", "--", "../x"}, {}, "INVALID_ID:../x\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    const auto run = kiv(c.args, c.env);
    EXPECT_EQ(run.exit.code, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.err);
  }
  // A refusal starts no wrapper and leaves the listener's perch up.
  EXPECT_TRUE(records().empty());
  EXPECT_TRUE(testing_support::is_ready("plain"));
}

}  // namespace
