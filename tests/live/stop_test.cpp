// Stopping and reviving live agents with the built kiv and the psyche_wrapper
// stand-in; and the wrapper finder behind them.
#include "live/stop.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/home/kivery.h"
#include "common/home/perch.h"
#include "common/platform/process.h"
#include "common/project/agent_ids.h"
#include "live/psyche_status.h"
#include "live/start.h"
#include "live/wrapper_finder.h"
#include "support/child_process.h"
#include "support/perch_fixture.h"
#include "support/standin_wrapper.h"
#include "support/temp_home.h"
#include "support/watch_signs.h"

namespace fs = std::filesystem;
using testing_support::ChildProcess;
using testing_support::ChildSpec;
using testing_support::read_file;
using testing_support::write_file;

namespace {

class LiveStopTest : public testing_support::StandInWrapperTest {};

TEST_F(LiveStopTest, StopEndsTheWrapperAndItsChild) {
  const auto start =
      kiv({"live", "start", "alpha"}, {{"STANDIN_CHILD", "1"}, {"STANDIN_PUBLISH_MS", "50"}});
  ASSERT_EQ(start.exit.code, 0) << start.err;
  const auto record = wait_for_record();
  ASSERT_TRUE(record.has_value());
  const auto pid = (*record)["pid"].get<pid_t>();
  const auto child = (*record)["child"].get<pid_t>();
  // Both processes must be seen running first; otherwise the later checks that they ended would
  // pass even if the stop did nothing.
  ASSERT_TRUE(alive(pid));
  ASSERT_TRUE(alive(child));
  EXPECT_EQ(live::wrapper_finder::read_pid_file("alpha"), static_cast<std::uint32_t>(pid));

  const auto stop = kiv({"live", "stop", "alpha"});
  EXPECT_EQ(stop.exit.code, 0) << stop.err;
  EXPECT_EQ(stop.out, "Stopped the psyche wrapper of 'alpha' (process " + std::to_string(pid) +
                          ").\nStopped perch 'alpha'.\n");
  EXPECT_TRUE(ends(pid));
  EXPECT_TRUE(ends(child)) << "the wrapper's child lives on";
  EXPECT_FALSE(testing_support::is_ready("alpha-psyche"));
  EXPECT_FALSE(testing_support::is_ready("alpha"));
  // The pid file goes with the wrapper, while the info file stays: a stopped agent is still a
  // known one.
  EXPECT_FALSE(fs::exists(live::start::psyche_wrapper_pid_file("alpha")));
  EXPECT_TRUE(fs::exists(common::kivery::info_file("alpha")));
}

TEST_F(LiveStopTest, APidFileNamingAnotherProcessIsLeftAlone) {
  // A plain program, our executable with other arguments, and another
  // agent's wrapper: none is the wrapper of alpha.
  const std::vector<std::vector<std::string>> others = {
      {"/bin/sleep", "30"},
      {standin().string(), "poll", "alpha", "listen"},
      {standin().string(), "_psyche-wrapper", "beta", "1200", "1", "beta-psyche-1-00-00"},
  };
  // The other agent's stand-in runs while its psyche is up.
  testing_support::make_perch({.id = "beta-psyche", .state = common::types::PerchState::Psyche});
  for (const auto& argv : others) {
    SCOPED_TRACE(argv[0] + " " + argv[1]);
    // Made anew in each round, because the stop at the end of the previous round took these
    // perches down.
    testing_support::make_perch({.id = "alpha", .state = common::types::PerchState::Live});
    testing_support::make_perch({.id = "alpha-psyche", .state = common::types::PerchState::Psyche});
    ChildSpec spec;
    spec.program = argv[0];
    spec.args.assign(argv.begin() + 1, argv.end());
    ChildProcess process(spec);
    // A process just forked can still show the command line of its parent, so this waits for the
    // argument count of its own: 2 for sleep, 4 for the poll, 6 for beta's wrapper.
    ASSERT_TRUE(testing_support::eventually([&] {
      return common::process::command_line_of(static_cast<std::uint32_t>(process.pid())).size() ==
             argv.size();
    }));
    // The file now names a running process, so its number alone cannot show that it is foreign; a
    // stop that went by the file only would end it.
    write_file(live::start::psyche_wrapper_pid_file("alpha"), std::to_string(process.pid()));

    const auto stop = kiv({"live", "stop", "alpha"});
    // Finding no wrapper is no error: the stop still takes both perches down and exits 0.
    EXPECT_EQ(stop.exit.code, 0) << stop.err;
    EXPECT_EQ(stop.out, "No psyche wrapper of 'alpha' was running.\nStopped perch 'alpha'.\n");
    // Being alive is not proof enough, since a process may outlast a signal for a moment; the
    // signal itself must never have been sent.
    EXPECT_TRUE(testing_support::was_sent_no_ending_signal(process.pid()));
    EXPECT_TRUE(alive(process.pid()));
    EXPECT_FALSE(testing_support::is_ready("alpha-psyche"));
  }
}

TEST_F(LiveStopTest, ReviveRestartsTheWrapper) {
  // Set for the whole test, not for one call, so that the wrapper launched by the revive gets it
  // as well as the first.
  env_.set("STANDIN_PUBLISH_MS", "50");
  ASSERT_EQ(kiv({"live", "start", "alpha"}).exit.code, 0);
  const auto first = (*wait_for_record())["pid"].get<pid_t>();
  const auto revive = kiv({"live", "revive", "alpha", "--period", "90"});
  ASSERT_EQ(revive.exit.code, 0) << revive.err;
  EXPECT_TRUE(ends(first));
  // (The finder itself only recognises kiv processes from a kiv process.)
  const auto pid = live::wrapper_finder::read_pid_file("alpha");
  ASSERT_TRUE(pid.has_value());
  EXPECT_NE(*pid, static_cast<std::uint32_t>(first));
  // Argument 3 is the period: the command line runs program, `_psyche-wrapper`, agent id, period,
  // as in beta's above with its 1200.
  EXPECT_EQ(common::process::command_line_of(*pid).at(3), "90");
  EXPECT_EQ(live::context::read_psyche_status("alpha")->generation, 2u);
  EXPECT_EQ(common::agent_ids::read_project_ids().last_used, "alpha");

  const auto all = kiv({"live", "stop", "--all"});
  EXPECT_EQ(all.exit.code, 0) << all.err;
  EXPECT_TRUE(ends(static_cast<pid_t>(*pid)));
  // The second stop finds nothing, which shows that the first left alpha no longer counted as
  // live.
  EXPECT_EQ(kiv({"live", "stop", "--all"}).out, "No live agents to stop.\n");
}

TEST_F(LiveStopTest, StopErrors) {
  const auto unknown = kiv({"live", "stop", "nobody"});
  EXPECT_EQ(unknown.exit.code, 1);
  EXPECT_EQ(unknown.err, "kiv: live stop: no live agent 'nobody'\n");
  // A malformed id gets its own error, distinct from that of a well-formed id no agent has.
  const auto invalid = kiv({"live", "stop", "--", "../x"});
  EXPECT_EQ(invalid.exit.code, 1);
  EXPECT_EQ(invalid.err, "INVALID_ID:../x\n");
  // Outside a live session there is no agent to default to.
  const auto none = kiv({"live", "stop"});
  EXPECT_EQ(none.exit.code, 1);
  EXPECT_NE(none.err.find("no live perch found for this session"), std::string::npos) << none.err;
}

class WrapperFinderTest : public testing_support::TempHomeTest {};

// The whole text must be a plain decimal number from 1 to 4294967295. One more, 4294967296, is
// refused rather than wrapped to 0, and a sign, a space or even a final newline spoils the file,
// so whoever writes it must write bare digits.
TEST_F(WrapperFinderTest, PidFileTable) {
  const std::vector<std::pair<std::string, std::optional<std::uint32_t>>> cases = {
      {"1234", 1234u},
      {"1234\n", std::nullopt},
      {"", std::nullopt},
      {"0", std::nullopt},
      {"+5", std::nullopt},
      {"12a", std::nullopt},
      {"4294967296", std::nullopt},
      {"4294967295", 4294967295u},
      {" 7", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    write_file(live::start::psyche_wrapper_pid_file("t"), text);
    EXPECT_EQ(live::wrapper_finder::read_pid_file("t"), want) << "'" << text << "'";
  }
  // A missing file gives the same empty answer as a malformed one, so callers cannot tell the two
  // apart.
  fs::remove(live::start::psyche_wrapper_pid_file("t"));
  EXPECT_FALSE(live::wrapper_finder::read_pid_file("t").has_value());
}

}  // namespace
