// whoami run as an agent runs it: through its shell, below the Claude process
// (a stand-in whose name holds "claude").
#include "kiv/whoami.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/home/kivery.h"
#include "common/home/perch.h"
#include "common/home/types.h"
#include "support/hook_host.h"
#include "support/temp_home.h"

using common::types::InfoJson;
using common::types::PerchState;
using testing_support::HookHost;
using testing_support::TempHomeTest;
using testing_support::write_file;

namespace {

class WhoamiTest : public TempHomeTest {
 protected:
  WhoamiTest() { env_.unset("KIV_SESSION_ID"); }

  void make_perch(const std::string& id, PerchState state, const std::string& session,
                  std::uint32_t parent_pid) {
    const InfoJson info =
        InfoJson::create(id, "listen", 1, session, state, parent_pid, std::nullopt);
    ASSERT_TRUE(common::kivery::write_info(id, info).ok());
    EXPECT_TRUE(common::kivery::write_ready_file(id).ok());
  }

  // `kiv whoami` started by a shell below the stand-in Claude process.
  HookHost claude_shell() {
    return HookHost(
        {"/bin/sh", "-c", "\"$0\" whoami; exit $?", testing_support::kiv_exe().string()}, "",
        root());
  }
};

TEST_F(WhoamiTest, NamesThePerchOfTheClaudeProcessAboveTheShell) {
  HookHost claude = claude_shell();
  make_perch("other", PerchState::Listener, "", claude.pid() + 1);
  make_perch("a-psyche", PerchState::Psyche, "", claude.pid());
  make_perch("alice", PerchState::Live, "", claude.pid());
  const auto run = claude.run();
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "alice\n");
  EXPECT_EQ(run.err, "");
}

TEST_F(WhoamiTest, UsesTheSessionIdWhenTheSessionExportedOne) {
  env_.set("KIV_SESSION_ID", "sess-42");
  HookHost claude = claude_shell();
  make_perch("bob", PerchState::Listener, "sess-42", 1);
  make_perch("alice", PerchState::Listener, "", claude.pid());
  const auto run = claude.run();
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "bob\n");
}

TEST_F(WhoamiTest, MalformedSessionIdFallsBackToTheClaudeProcess) {
  env_.set("KIV_SESSION_ID", "../sess");
  HookHost claude = claude_shell();
  make_perch("alice", PerchState::Listener, "../sess-other", claude.pid());
  const auto run = claude.run();
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "alice\n");
  // Nothing was patched with the malformed id.
  EXPECT_EQ(common::kivery::read_info("alice")->session_id, "../sess-other");
}

TEST_F(WhoamiTest, NoPerchIsAnErrorOnStandardError) {
  HookHost claude = claude_shell();
  make_perch("other", PerchState::Listener, "", claude.pid() + 1);
  const auto run = claude.run();
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "kiv: whoami: no active perch found for this session\n");
}

}  // namespace
