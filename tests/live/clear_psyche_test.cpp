// `live clear-psyche`, run as an agent runs it: the built kiv, with a
// psyche_wrapper stand-in as the agent's wrapper.
#include "live/clear_psyche.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "common/home/kivery.h"
#include "common/home/perch.h"
#include "common/messaging/spool.h"
#include "common/wrapper_shared/wrapper_state.h"
#include "live/start.h"
#include "support/perch_fixture.h"
#include "support/standin_wrapper.h"
#include "support/temp_home.h"

namespace fs = std::filesystem;
using testing_support::read_file;

namespace {

// Adds nothing to its base; the subclass only gives these tests a suite name of their own.
class ClearPsycheTest : public testing_support::StandInWrapperTest {};

TEST_F(ClearPsycheTest, RefusesWhileTheWrapperRunsThenKeepsContextAndSpool) {
  ASSERT_EQ(kiv({"live", "start", "alpha"}, {{"STANDIN_PUBLISH_MS", "50"}}).exit.code, 0);
  const auto pid = (*wait_for_record())["pid"].get<pid_t>();
  const fs::path state = common::wrapper_state::wrapper_state_path("alpha-psyche");
  const fs::path pid_file = live::start::psyche_wrapper_pid_file("alpha");
  // The start may return before the state file exists. The checks further down, that a refusal
  // keeps the file and a clearing removes it, prove something only if it was there first.
  ASSERT_TRUE(testing_support::eventually([&] { return fs::exists(state); }));
  ASSERT_EQ(kiv({"live", "context-save", "alpha", "what", "we", "did"}).exit.code, 0);
  const fs::path context = agent("alpha") / "live_context.md";
  const std::string saved = read_file(context);
  ASSERT_NE(saved.find("what we did"), std::string::npos);
  const fs::path kdir = common::kivery::kivery_dir();
  ASSERT_TRUE(common::spool::spool_message("alpha-psyche", "alpha", "undelivered", kdir).ok());

  const auto refused = kiv({"live", "clear-psyche", "alpha"});
  EXPECT_EQ(refused.exit.code, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err,
            "kiv: live clear-psyche: the psyche wrapper of 'alpha' is running "
            "(process " +
                std::to_string(pid) + "); stop it first: kiv live stop alpha\n");
  // A refusal must change nothing: the state file stays and the psyche's perch is still ready.
  EXPECT_TRUE(fs::exists(state));
  EXPECT_TRUE(testing_support::is_ready("alpha-psyche"));

  // A wrapper that died leaves its state, its pid file and its perch up.
  ::kill(pid, SIGKILL);
  // Wait until the process is really gone, because a clearing is refused for as long as the
  // wrapper counts as running.
  ASSERT_TRUE(ends(pid));
  const auto cleared = kiv({"live", "clear-psyche", "alpha"});
  EXPECT_EQ(cleared.exit.code, 0) << cleared.err;
  EXPECT_EQ(cleared.out,
            "Cleared the psyche of 'alpha': removed the psyche's wrapper-state.json and the "
            "wrapper's pid file; took perch 'alpha-psyche' down. Its stored context and "
            "undelivered messages are kept; the next start begins a fresh psyche session.\n");
  EXPECT_FALSE(fs::exists(state));
  EXPECT_FALSE(fs::exists(pid_file));
  EXPECT_FALSE(testing_support::is_ready("alpha-psyche"));
  // Taking the perch down ends its readiness but does not delete it: the info file stays.
  EXPECT_TRUE(fs::exists(common::kivery::info_file("alpha-psyche")));
  // What the next psyche needs stays.
  EXPECT_EQ(read_file(context), saved);
  // The spool belongs to the same perch that was just taken down, so the message put there before
  // must survive with its body unchanged.
  const auto rows = common::spool::peek_all("alpha-psyche", kdir);
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].body, "undelivered");
  // Only the psyche's perch goes down; the agent's own perch stays ready.
  EXPECT_TRUE(testing_support::is_ready("alpha"));

  // A second run finds none of the three things to remove. That is a success with its own message,
  // not an error.
  const auto again = kiv({"live", "clear-psyche", "alpha"});
  EXPECT_EQ(again.exit.code, 0);
  EXPECT_EQ(again.out,
            "Nothing to clear for 'alpha': no wrapper state, no pid file, psyche perch not up.\n");
}

TEST_F(ClearPsycheTest, Errors) {
  // 60 characters, and "-psyche" adds 7 more, so the derived id has 67. The error still names the
  // id as it was typed.
  const std::string long_id(60, 'a');
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"live", "clear-psyche", "--", "../x"}, "INVALID_ID:../x\n"},
      // Its psyche perch id would be too long.
      {{"live", "clear-psyche", long_id}, "INVALID_ID:" + long_id + "\n"},
      {{"live", "clear-psyche"},
       "kiv: live clear-psyche: no live perch found for this session; pass SELF_ID "
       "explicitly\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    const auto run = kiv(c.args);
    EXPECT_EQ(run.exit.code, 1);
    EXPECT_EQ(run.err, c.err);
  }
  // The refused id must not have been used as a path.
  EXPECT_FALSE(fs::exists(home() / "x"));
}

}  // namespace
