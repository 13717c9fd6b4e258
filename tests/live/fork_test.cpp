// Forking a live agent: the file part against a real tracked store, and the
// command with the start it ends in (the psyche_wrapper stand-in).
#include "live/fork.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/home/kivery.h"
#include "common/tracked/tracked_worktree.h"
#include "support/standin_wrapper.h"

namespace fs = std::filesystem;
using live::fork::fork_files_only;
using testing_support::read_file;
using testing_support::write_file;

namespace {

class ForkTest : public testing_support::StandInWrapperTest {
 protected:
  // The worktree has to exist before the files are written into it. A failed ASSERT leaves only
  // this helper, not the test that called it. Without a memformat argument no memformat.xml is
  // written.
  void stored(const std::string& id, const std::string& context,
              const std::optional<std::string>& memformat = std::nullopt) {
    ASSERT_TRUE(common::tracked::ensure_agent_worktree(id).ok());
    write_file(agent(id) / "live_context.md", context);
    if (memformat) write_file(agent(id) / "memformat.xml", *memformat);
  }
  // Folds the result into one string, so success and each refusal can be compared in the same way.
  std::string error_of(const std::string& src, const std::string& new_id) {
    const auto st = fork_files_only(src, new_id);
    return st.ok() ? "ok" : st.error();
  }
};

TEST_F(ForkTest, Table) {
  // Refused before anything touches the disk.
  EXPECT_EQ(error_of("../etc/passwd", "new0"),
            "INVALID_SRC:../etc/passwd (invalid agent_id '../etc/passwd': must match "
            "[A-Za-z0-9_-]{1,64})");
  EXPECT_EQ(error_of("src1", "../escape"),
            "INVALID_NEW_ID:../escape (invalid agent_id '../escape': must match "
            "[A-Za-z0-9_-]{1,64})");
  // Both ids are bad and equal here, and the source is the one reported, so it is checked before
  // the new id and before the two are compared.
  EXPECT_TRUE(error_of("../x", "../x").starts_with("INVALID_SRC:"));
  EXPECT_EQ(error_of("src6", "src6"), "INVALID_FORK:src6 src and new_id must differ");
  // The refusals so far must not even have created the tracked store.
  EXPECT_FALSE(fs::exists(tracked()));

  // An info file alone makes a perch count as taken. src1 has no stored context yet, so getting
  // COLLISION also shows that the perch is checked before the source's context.
  write_file(common::kivery::info_file("taken"), "{}");
  EXPECT_EQ(error_of("src1", "taken"),
            "COLLISION:taken already has a perch (use a different new_id)");
  EXPECT_EQ(error_of("ghost", "new3"),
            "NO_CONTEXT:ghost (no agents/ghost/live_context.md \u2014 nothing to fork)");

  stored("src1", "ctx body\n", "<memformat>x</memformat>");
  ASSERT_EQ(error_of("src1", "new1"), "ok");
  EXPECT_EQ(read_file(agent("new1") / "live_context.md"), "ctx body\n");
  EXPECT_EQ(read_file(agent("new1") / "memformat.xml"), "<memformat>x</memformat>");
  // The top commit names the memformat when one was copied; the fork of src2 below, which has
  // none, names live_context instead.
  EXPECT_EQ(subjects("a-new1").front(), "context-save: new1 memformat \u2014 fork");
  EXPECT_EQ(read_file(agent("src1") / "live_context.md"), "ctx body\n");

  stored("src2", "only context\n");
  ASSERT_EQ(error_of("src2", "new2"), "ok");
  EXPECT_TRUE(fs::exists(agent("new2") / "live_context.md"));
  // A missing memformat in the source is no error, and no empty file is made in its place.
  EXPECT_FALSE(fs::exists(agent("new2") / "memformat.xml"));
  EXPECT_EQ(subjects("a-new2").front(), "context-save: new2 live_context \u2014 fork");

  // A new id without a perch but with a stored context gets it replaced.
  stored("new4", "old context of new4\n");
  ASSERT_EQ(error_of("src2", "new4"), "ok");
  EXPECT_EQ(read_file(agent("new4") / "live_context.md"), "only context\n");
  // Forking the files does not create a perch; that is left to the start which follows in the
  // command.
  EXPECT_FALSE(fs::exists(common::kivery::perch_dir("new4")));
}

TEST_F(ForkTest, TheCommandStartsTheNewAgent) {
  stored("src1", "ctx body\n");
  const auto run =
      kiv({"live", "fork", "src1", "new9", "--period", "120"}, {{"STANDIN_PUBLISH_MS", "50"}});
  ASSERT_EQ(run.exit.code, 0) << run.err;
  EXPECT_TRUE(run.out.starts_with("Forked 'src1' to 'new9'.\nStarted live agent 'new9': "))
      << run.out;
  const auto record = wait_for_record();
  ASSERT_TRUE(record.has_value());
  // The started wrapper must receive the new id, not the source's, followed by the period given on
  // the command line.
  EXPECT_EQ((*record)["argv"][2], "new9");
  EXPECT_EQ((*record)["argv"][3], "120");
  EXPECT_EQ(read_file(agent("new9") / "live_context.md"), "ctx body\n");
  EXPECT_EQ(kiv({"live", "stop", "new9"}).exit.code, 0);

  // The agent was stopped just above, but its perch remains, so the id is still taken and a second
  // fork is refused.
  const auto refused = kiv({"live", "fork", "src1", "new9"});
  EXPECT_EQ(refused.exit.code, 1);
  EXPECT_EQ(refused.err, "COLLISION:new9 already has a perch (use a different new_id)\n");
}

// The fork command must make the checks of a start before it copies anything; otherwise a refused
// start would leave a stored context for an agent that never ran. The source has a context, so the
// refusals come from the new id or the period.
TEST_F(ForkTest, AForkWhoseStartWouldBeRefusedCopiesNothing) {
  stored("a1", "ctx of a1\n");
  // 58 characters pass the 64 limit for an id on their own, but "-psyche" adds 7 and makes 65. The
  // longest id that still fits is 57.
  const std::string too_long(58, 'p');  // its psyche's perch id would pass 64
  const struct {
    std::vector<std::string> args;
    std::string new_id;
    int code;
    std::string err_start;
  } cases[] = {
      {{"live", "fork", "a1", "pp2", "--period", "0"},
       "pp2",
       2,
       "kiv: live fork: --period must be at least 1 second"},
      {{"live", "fork", "a1", too_long}, too_long, 1, "INVALID_ID:" + too_long + " (too long"},
      {{"live", "fork", "a1", "pp3-psyche"},
       "pp3-psyche",
       1,
       "kiv: live fork: 'pp3-psyche' is a psyche's inbox"},
  };
  // A bad option value exits with 2 and a refused id with 1.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.new_id);
    const auto run = kiv(c.args);
    EXPECT_EQ(run.exit.code, c.code);
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(run.err.starts_with(c.err_start)) << run.err;
    // The first line feed must be the last character, which proves that the message is a single
    // line.
    EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << "one line: " << run.err;
    // A copy would leave a worktree and a branch named "a-" plus the id, and a start would leave a
    // perch info file. None of the three may exist.
    EXPECT_FALSE(fs::exists(agent(c.new_id)));
    EXPECT_EQ(in_seed({"branch", "--list", "a-" + c.new_id}), "");
    EXPECT_FALSE(fs::exists(common::kivery::info_file(c.new_id)));
  }
  EXPECT_TRUE(records().empty());
}

}  // namespace
