/*
 * Checks when the idle hook leaves an empty marker file for a session's psyche. The first tests
 * call write_more_done_sentinel directly; the later ones run the built hook-idle command below a
 * HookHost that plays the Claude process. Each test writes records and ready files into a
 * temporary home, triggers the hook, then judges it by what is on disk. Rows of a table share one
 * fixture, so each round clears the home and sets the environment again before building its own
 * state.
 */
#include "kiv/hook_idle.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/home/kivery.h"
#include "common/home/perch.h"
#include "common/home/types.h"
#include "support/hook_host.h"
#include "support/kiv_child.h"
#include "support/temp_home.h"

namespace fs = std::filesystem;
using common::kivery::more_done_sentinel_path;
using common::types::InfoJson;
using common::types::PerchState;
using kiv::hook_idle::write_more_done_sentinel;
using testing_support::HookHost;
using testing_support::read_file;
using testing_support::TempHomeTest;
using testing_support::write_file;

namespace {

// The direct calls pass no session to compare with this, so it only has to be non-empty.
constexpr const char* SESSION = "sess-uuid-1";

class HookIdleTest : public TempHomeTest {
 protected:
  // A value inherited from the shell that runs the tests would change results: KIV_ECHO_COMMUNE=1
  // alone suppresses the sentinel.
  HookIdleTest() {
    env_.unset("KIV_ECHO_COMMUNE");
    env_.unset("KIV_SESSION_ID");
  }

  // A failed ASSERT here leaves only this helper, not the test that called it. Without parent_pid
  // the record names no Claude process, and the command can then find it by session id alone.
  static void make_self(const std::string& id, PerchState state, const std::string& session,
                        std::optional<std::uint32_t> parent_pid = std::nullopt) {
    const InfoJson info = InfoJson::create(id, "listen", 1, session, state, parent_pid, "/p");
    ASSERT_TRUE(common::kivery::write_info(id, info).ok());
    EXPECT_TRUE(common::kivery::write_ready_file(id).ok());
  }

  // The psyche gets a ready file but no record, which is enough for it to count as up.
  static void make_psyche_ready(const std::string& self) {
    EXPECT_TRUE(common::kivery::write_ready_file(self + "-psyche").ok());
  }

  // lstat reports on the name itself, so a link put in place of the file would show its own inode
  // and not its target's.
  static ino_t inode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0);
    return st.st_ino;
  }
};

// Each row that expects no file differs from the last row in a single condition, so a failure
// points at that condition.
TEST_F(HookIdleTest, WritesTheSentinelOnlyForALiveSelfWithItsPsycheUp) {
  struct Case {
    std::string name;
    bool record;
    PerchState state;
    std::string session;
    bool psyche_ready;
    std::optional<std::string> echo_commune;  // nothing: unset
    bool written;
  };
  const std::vector<Case> cases = {
      {"no record", false, PerchState::Live, SESSION, true, std::nullopt, false},
      {"listener", true, PerchState::Listener, SESSION, true, std::nullopt, false},
      {"empty session id", true, PerchState::Live, "", true, std::nullopt, false},
      {"no psyche ready", true, PerchState::Live, SESSION, false, std::nullopt, false},
      {"echo commune 1", true, PerchState::Live, SESSION, true, "1", false},
      {"echo commune empty", true, PerchState::Live, SESSION, true, "", true},
      {"echo commune unset", true, PerchState::Live, SESSION, true, std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, "no psyche ready" would still find the ready file made for the row before it.
    fs::remove_all(home());
    // An empty value and an unset variable are different environments, and both must allow the
    // write. The unset branch is needed because env_ keeps the previous row's value.
    if (c.echo_commune) {
      env_.set("KIV_ECHO_COMMUNE", *c.echo_commune);
    } else {
      env_.unset("KIV_ECHO_COMMUNE");
    }
    if (c.record) make_self("me", c.state, c.session);
    if (c.psyche_ready) make_psyche_ready("me");

    write_more_done_sentinel("me");

    const fs::path sentinel = more_done_sentinel_path("me");
    EXPECT_EQ(fs::exists(sentinel), c.written);
    if (c.written) {
      EXPECT_EQ(fs::file_size(sentinel), 0u);
    }
    // Nothing but the sentinel is ever created.
    if (!c.record) {
      EXPECT_FALSE(fs::exists(common::kivery::perch_dir("me")));
    }
  }
}

TEST_F(HookIdleTest, UnreadableRecordsAndOverlongIdsWriteNothing) {
  // The psyche is made ready as well, so the unreadable record is the one reason left for writing
  // nothing.
  write_file(common::kivery::info_file("broken"), "{not json");
  make_psyche_ready("broken");
  write_more_done_sentinel("broken");
  EXPECT_FALSE(fs::exists(more_done_sentinel_path("broken")));

  // The Self id is well formed, its "-psyche" form is not.
  const std::string longest(60, 'a');
  make_self(longest, PerchState::Live, SESSION);
  // The name is 60 + 7 = 67 characters long. Its ready file is still written, so a sentinel that
  // stays away is not explained by a psyche that is down.
  make_psyche_ready(longest);
  write_more_done_sentinel(longest);
  EXPECT_FALSE(fs::exists(more_done_sentinel_path(longest)));

  write_more_done_sentinel("../escape");
  // Plainly joining the id, the suffix and the kivery directory would lead here, one level above
  // that directory.
  EXPECT_FALSE(fs::exists(common::kivery::kivery_dir() / "../escape-psyche"));
}

TEST_F(HookIdleTest, RewritingKeepsTheSameEmptyFile) {
  make_self("me", PerchState::Live, SESSION);
  make_psyche_ready("me");
  write_more_done_sentinel("me");
  const fs::path sentinel = more_done_sentinel_path("me");
  ASSERT_TRUE(fs::exists(sentinel));
  // The inode tells a file emptied in place from one replaced by a rename, which would have the
  // right name and size but another inode.
  const ino_t first = inode_of(sentinel);

  // Fifteen bytes go in, so a size of 0 afterwards proves that the second call truncates and does
  // not merely find the file present.
  write_file(sentinel, "should not stay");
  write_more_done_sentinel("me");
  EXPECT_EQ(inode_of(sentinel), first);
  EXPECT_EQ(fs::file_size(sentinel), 0u);
  // Never through a temporary file.
  for (const auto& e : fs::directory_iterator(common::kivery::perch_dir("me-psyche"))) {
    EXPECT_FALSE(e.path().string().ends_with(".tmp")) << e.path();
  }
}

TEST_F(HookIdleTest, APlantedLinkIsNotFollowed) {
  make_self("me", PerchState::Live, SESSION);
  make_psyche_ready("me");
  const fs::path victim = root() / "victim.txt";
  write_file(victim, "keep me");
  // Opening the sentinel through this link would empty the victim. The checks below also require
  // the link to stay, so replacing it with a real file fails too.
  fs::create_symlink(victim, more_done_sentinel_path("me"));

  write_more_done_sentinel("me");
  EXPECT_EQ(read_file(victim), "keep me");
  EXPECT_TRUE(fs::is_symlink(more_done_sentinel_path("me")));
}

// The command, as Claude Code runs it below the session's Claude process.
class HookIdleCommandTest : public HookIdleTest {
 protected:
  HookHost host(const std::string& input) {
    return HookHost({testing_support::kiv_exe().string(), "hook-idle"}, input, root());
  }
  // The session is pasted in without escaping, so it must hold no quote or backslash.
  static std::string notification(const std::string& session) {
    return R"({"session_id":")" + session +
           R"(","hook_event_name":"Notification","message":"Claude is waiting for your input"})";
  }
};

TEST_F(HookIdleCommandTest, MarksTheSessionsPsycheSilently) {
  struct Case {
    std::string name;
    std::string input;
    bool by_parent;  // the record names the host instead of the session
    std::optional<std::string> echo_commune;
    bool written;
  };
  // The first row can match by session id alone and the second by parent pid alone, since its
  // input is not JSON. The third matches both ways and is still held back by the variable; the
  // fourth matches neither.
  const std::vector<Case> cases = {
      {"by session id", notification("0b7c5f52-4a0e-4d35-9d0e-3b1f2f0c9a11"), false, std::nullopt,
       true},
      {"by the Claude process", "not json", true, std::nullopt, true},
      {"echo-commune child", notification("0b7c5f52-4a0e-4d35-9d0e-3b1f2f0c9a11"), true, "1",
       false},
      {"other session", notification("11111111-2222-3333-4444-555555555555"), false, std::nullopt,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home());
    if (c.echo_commune) {
      env_.set("KIV_ECHO_COMMUNE", *c.echo_commune);
    } else {
      env_.unset("KIV_ECHO_COMMUNE");
    }
    // The host comes before the record because the record may need its pid, and the hook starts
    // only at run(), when everything is in place.
    HookHost claude = host(c.input);
    make_self("me", PerchState::Live, "0b7c5f52-4a0e-4d35-9d0e-3b1f2f0c9a11",
              c.by_parent ? std::optional<std::uint32_t>(claude.pid()) : std::nullopt);
    make_psyche_ready("me");
    const auto run = claude.run();
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(fs::exists(more_done_sentinel_path("me")), c.written);
  }
}

// The record is found through the parent pid while the input names a different session. Unlike
// hook-check, which stores the hook's session in a record found that way, this command must leave
// session_id as it was.
TEST_F(HookIdleCommandTest, AnotherSessionsIdChangesNoRecord) {
  constexpr const char* RECORDED = "aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa";
  constexpr const char* OTHER = "bbbbbbbb-bbbb-4bbb-8bbb-bbbbbbbbbbbb";
  struct Case {
    std::string name;
    std::string recorded;
    bool written;
  };
  // An empty recorded session blocks the sentinel even though the process matches, as it does for
  // the direct call.
  const std::vector<Case> cases = {
      {"the Self of this Claude process", RECORDED, true},
      {"a Self that names no session", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home());
    HookHost claude = host(notification(OTHER));
    make_self("me", PerchState::Live, c.recorded, claude.pid());
    make_psyche_ready("me");
    const auto run = claude.run();
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(common::kivery::read_info("me")->session_id, c.recorded);
    EXPECT_EQ(fs::exists(more_done_sentinel_path("me")), c.written);
  }
}

}  // namespace
