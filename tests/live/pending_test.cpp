/*
 * Checks how an agent's pending drop files are folded into its live context, and how a pulse log
 * is cut from a text. The fixture tests plant drops in the project's .claude folder, call
 * append_pending_sections with a text, and then compare the text, the stored live_context.md, the
 * drop and what else lies in .claude. A fold that succeeds adds the same sections to the text and
 * to the stored context and takes the drops away. A refused fold returns false and leaves all of
 * them as they were. The strip_pulse_log cases are plain pairs of input and result.
 */
#include "live/pending.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "common/home/kivery.h"
#include "common/platform/folder_handle.h"
#include "kiv/drop_claim.h"
#include "support/forked_child.h"
#include "support/git_fixture.h"
#include "support/temp_home.h"
#include "support/tmpfs_mount.h"

namespace fs = std::filesystem;
using live::context::append_pending_sections;
using live::context::strip_pulse_log;
using testing_support::read_file;
using testing_support::write_file;

namespace {

// SetUp makes only the project's .claude folder and not alpha's worktree, so a context found after
// a call was put there by that call or by the test itself.
class PendingTest : public testing_support::TempHomeTest {
 protected:
  void SetUp() override {
    // Any conversion to local time then gives the +00:00 offset that kWritten expects, whatever
    // zone the machine is set to.
    env_.set("TZ", "UTC");
    cwd_ = root() / "project";
    fs::create_directories(cwd_ / ".claude");
  }
  fs::path drop(const std::string& kind, const std::string& id = "alpha") {
    return cwd_ / ".claude" / (id + "-" + kind + ".md");
  }
  // The modification time is set after the write, because writing would move it to the present.
  // The "written" time in a section heading comes from it: 1778832000 seconds after the epoch
  // appear as 2026-05-15T08:00:00+00:00 in kWritten.
  void write_drop(const std::string& kind, const std::string& text) {
    write_file(drop(kind), text);
    // 2026-05-15T08:00:00Z
    fs::last_write_time(drop(kind), fs::file_time_type::clock::from_sys(std::chrono::sys_seconds{
                                        std::chrono::seconds{1778832000}}));
  }
  fs::path context() { return common::kivery::agent_worktree_path("alpha") / "live_context.md"; }
  // Entries of .claude other than the drop files: claimed leftovers.
  std::vector<std::string> strays() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(cwd_ / ".claude")) {
      const std::string name = e.path().filename().string();
      // Only alpha's two drop names and the link target of one test are passed over, so a claim
      // left under any other name counts as a stray.
      if (name != "alpha-commune.md" && name != "alpha-signoff.md" && name != "target.md") {
        out.push_back(name);
      }
    }
    return out;
  }
  fs::path cwd_;
};

constexpr const char* kWritten = "(written 2026-05-15T08:00:00+00:00)\n";

// The section ends with a line feed even when the drop has none, and the text and the stored
// context get the same bytes. The drop must be gone afterwards, or the next call would fold it a
// second time.
TEST_F(PendingTest, CommuneWithoutFinalLineFeed) {
  write_drop("commune", "hello world");
  std::string text;
  ASSERT_TRUE(append_pending_sections(text, cwd_, "alpha"));
  EXPECT_EQ(text, std::string("\n## Pending Commune ") + kWritten + "hello world\n");
  EXPECT_EQ(read_file(context()), text);
  EXPECT_FALSE(fs::exists(drop("commune")));
  EXPECT_TRUE(strays().empty());
}

// A text that does not end in a line feed gets one, and the section brings its own leading one, so
// "no line feed" is followed by an empty line and then the heading. An empty text gets nothing
// extra. An empty drop still counts: its heading is followed by one empty line.
TEST_F(PendingTest, LineFeedsBetweenTextAndSection) {
  struct Case {
    std::string before, drop, want;
  };
  const std::string head = std::string("\n## Pending Commune ") + kWritten;
  const std::vector<Case> cases = {
      {"", "hello world\n", head + "hello world\n"},
      {"<memformat>\nbody\n</memformat>\n\n", "body\n",
       "<memformat>\nbody\n</memformat>\n\n" + head + "body\n"},
      {"no line feed", "x", "no line feed\n" + head + "x\n"},
      {"", "", head + "\n"},
  };
  for (const auto& c : cases) {
    write_drop("commune", c.drop);
    std::string text = c.before;
    ASSERT_TRUE(append_pending_sections(text, cwd_, "alpha"));
    EXPECT_EQ(text, c.want) << c.before;
  }
}

// Commune comes before Signoff, with one empty line between them. What the text and the stored
// context held before stays in front of the new sections.
TEST_F(PendingTest, BothKindsInOrderAfterExistingContext) {
  write_file(context(), "# baseline\nprior state\n");
  write_drop("commune", "commune body\n");
  write_drop("signoff", "signoff body\n");
  std::string text = "existing payload\n";
  ASSERT_TRUE(append_pending_sections(text, cwd_, "alpha"));
  const std::string sections = std::string("\n## Pending Commune ") + kWritten +
                               "commune body\n\n## Pending Signoff " + kWritten + "signoff body\n";
  EXPECT_EQ(text, "existing payload\n" + sections);
  EXPECT_EQ(read_file(context()), "# baseline\nprior state\n" + sections);
  EXPECT_FALSE(fs::exists(drop("commune")));
  EXPECT_FALSE(fs::exists(drop("signoff")));
}

// With nothing pending the call returns false and creates no context. The same text then goes in
// again with a signoff alone, which must not bring a Commune heading along.
TEST_F(PendingTest, OnlySignoffAndNone) {
  std::string text = "existing payload\n";
  EXPECT_FALSE(append_pending_sections(text, cwd_, "alpha"));
  EXPECT_EQ(text, "existing payload\n");
  EXPECT_FALSE(fs::exists(context()));

  write_drop("signoff", "signoff only\n");
  ASSERT_TRUE(append_pending_sections(text, cwd_, "alpha"));
  EXPECT_EQ(text.find("Pending Commune"), std::string::npos);
  EXPECT_NE(text.find("## Pending Signoff (written "), std::string::npos);
  EXPECT_NE(read_file(context()).find("signoff only\n"), std::string::npos);
}

// The two drops fail for different reasons: the byte 0xFF cannot occur in UTF-8, and a directory
// has no text to read. Neither may end up under a claimed name.
TEST_F(PendingTest, UnreadableDropsStayInPlace) {
  write_drop("commune", "bad \xff utf8");
  fs::create_directories(drop("signoff"));  // a directory under the drop's name
  std::string text;
  EXPECT_FALSE(append_pending_sections(text, cwd_, "alpha"));
  EXPECT_EQ(read_file(drop("commune")), "bad \xff utf8");
  EXPECT_TRUE(fs::is_directory(drop("signoff")));
  EXPECT_TRUE(strays().empty());
  EXPECT_FALSE(fs::exists(context()));
}

// The link points at a readable text in the same folder, so a fold that followed links would
// succeed here and empty the target into the context.
TEST_F(PendingTest, LinkedDropIsLeftUntouched) {
  write_file(cwd_ / ".claude" / "target.md", "secret\n");
  fs::create_symlink("target.md", drop("commune"));
  std::string text;
  EXPECT_FALSE(append_pending_sections(text, cwd_, "alpha"));
  EXPECT_TRUE(fs::is_symlink(drop("commune")));
  EXPECT_EQ(read_file(cwd_ / ".claude" / "target.md"), "secret\n");
  EXPECT_TRUE(text.empty());
  EXPECT_FALSE(fs::exists(context()));
  EXPECT_TRUE(strays().empty());
}

// A drop another user wrote, or could have written, never becomes the
// agent's memory: it stays as it is, unclaimed, and is said once.
TEST_F(PendingTest, ADropOthersCouldWriteIsLeftAlone) {
  struct Case {
    std::string name;
    bool needs_root;
    // Returns void because ASSERT_EQ leaves its function with a plain return. That ends only the
    // lambda, not the test.
    std::function<void()> plant;
    std::string said;
  };
  const fs::path claude = cwd_ / ".claude";
  const std::vector<Case> cases = {
      {"another user's drop", true,
       [&] {
         ASSERT_EQ(::chown(drop("commune").c_str(), testing_support::NOBODY_UID,
                           testing_support::NOBODY_UID),
                   0);
       },
       drop("commune").string() + " alone: it is owned by another user (uid 65534)"},
      {"a drop others can write", false,
       [&] { ASSERT_EQ(::chmod(drop("commune").c_str(), 0666), 0); },
       drop("commune").string() + " alone: other users can write it"},
      {"a folder others can write in", false, [&] { ASSERT_EQ(::chmod(claude.c_str(), 0777), 0); },
       claude.string() + " alone: other users can write in it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && !testing_support::running_as_root()) {
      std::cout << "[  SKIPPED ] " << c.name << ": needs root\n";
      continue;
    }
    // Mode and drop are reset first, since an earlier case may have left the drop with another
    // owner or mode. A folder still at 0777 would bring its own message in place of the expected
    // one.
    ASSERT_EQ(::chmod(claude.c_str(), 0755), 0);
    std::error_code ec;
    fs::remove(drop("commune"), ec);
    write_drop("commune", "planted memory\n");
    c.plant();
    // The capture spans just this one call. Comparing everything captured with a single line also
    // shows that the message is not repeated and that nothing else is printed.
    testing::internal::CaptureStderr();
    std::string text;
    EXPECT_FALSE(append_pending_sections(text, cwd_, "alpha"));
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(said, "kiv: leaving " + c.said + "\n");
    EXPECT_TRUE(text.empty());
    EXPECT_EQ(read_file(drop("commune")), "planted memory\n");
    EXPECT_TRUE(strays().empty());
    EXPECT_FALSE(fs::exists(context()));
  }
  ASSERT_EQ(::chmod(claude.c_str(), 0755), 0);
}

TEST_F(PendingTest, FailedAppendKeepsContextAndDrop) {
  // A context that is not text cannot be extended: nothing may change.
  write_file(context(), "old \xff context");
  write_drop("commune", "pending\n");
  // The caller's text must stay "t" as well: sections that could not be stored are not handed out
  // either.
  std::string text = "t";
  EXPECT_FALSE(append_pending_sections(text, cwd_, "alpha"));
  EXPECT_EQ(text, "t");
  EXPECT_EQ(read_file(context()), "old \xff context");
  EXPECT_EQ(read_file(drop("commune")), "pending\n");
  EXPECT_TRUE(strays().empty());
}

TEST_F(PendingTest, ReadOnlyWorktreeKeepsContextAndDrop) {
  const fs::path folder = context().parent_path();
  // A read-only file system holds even against root; without the right to
  // mount one, a folder without write permission does for anybody else.
  testing_support::TmpfsMount mount(folder, "1m");
  if (!mount.ok() && testing_support::running_as_root()) {
    GTEST_SKIP() << "cannot mount a tmpfs here, and root writes into read-only folders";
  }
  // Written after the mount, which would hide an earlier file, and before the folder turns
  // read-only.
  write_file(context(), "# stored\n");
  write_drop("commune", "pending\n");
  if (mount.ok()) {
    ASSERT_TRUE(mount.set_read_only(true));
  } else {
    // Entries can no longer be created, renamed or removed in the folder, while the stored context
    // can still be read.
    fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
  }
  std::string text;
  const bool added = append_pending_sections(text, cwd_, "alpha");
  // Write access comes back before the results are checked, so the folder can be cleaned up
  // whatever they are.
  if (mount.ok()) {
    ASSERT_TRUE(mount.set_read_only(false));
  } else {
    fs::permissions(folder, fs::perms::owner_all);
  }
  EXPECT_FALSE(added);
  EXPECT_EQ(read_file(context()), "# stored\n");
  EXPECT_EQ(read_file(drop("commune")), "pending\n");
}

// Every context download runs this: with nothing to fold it takes no lock
// and makes no worktree, yet a claim left by a consumer that died is still
// taken back and folded.
TEST_F(PendingTest, NothingToFoldTouchesNoStoreAndAnAbandonedClaimStillFolds) {
  write_file(cwd_ / ".claude" / "beta-commune.md", "another agent's\n");
  std::string text = "payload\n";
  EXPECT_FALSE(append_pending_sections(text, cwd_, "alpha"));
  EXPECT_EQ(text, "payload\n");
  EXPECT_FALSE(fs::exists(home() / "psyches"));
  fs::remove(cwd_ / ".claude" / "beta-commune.md");

  write_drop("commune", "left by a dead consumer\n");
  // The claim is made in a child process that has ended before the next fold, so its owner is
  // really gone. Exit code 0 means that the folder was opened and the claim succeeded.
  testing_support::ForkedChild claimer(
      [&] {
        const auto folder = common::folder_handle::Folder::open(drop("commune").parent_path());
        return folder.ok() && kiv::drop_claim::claim(*folder, "alpha-commune.md").ok() ? 0 : 1;
      });
  ASSERT_EQ(claimer.wait(), 0);
  // The claim took the drop away from its usual name, so the fold below can reach the text only
  // through the abandoned claim.
  ASSERT_FALSE(fs::exists(drop("commune")));
  ASSERT_TRUE(append_pending_sections(text, cwd_, "alpha"));
  EXPECT_NE(text.find("## Pending Commune (written "), std::string::npos) << text;
  EXPECT_NE(read_file(context()).find("left by a dead consumer\n"), std::string::npos);
  EXPECT_TRUE(strays().empty());
}

// The id ".." would give the drop name "..-commune.md", which is planted so that an unchecked id
// would find something to fold.
TEST_F(PendingTest, InvalidIdTouchesNothing) {
  write_file(cwd_ / ".claude" / "..-commune.md", "x\n");
  std::string text;
  for (const char* id : {"..", "a/b", "", "a b"}) {
    EXPECT_FALSE(append_pending_sections(text, cwd_, id)) << id;
  }
  EXPECT_TRUE(fs::exists(cwd_ / ".claude" / "..-commune.md"));
  EXPECT_FALSE(fs::exists(home() / "psyches"));
}

TEST(StripPulseLog, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"## Status\nrunning\n", "## Status\nrunning\n"},
      {"## Status\nrunning\n\n## Pulse Log (gen3)\npulse 1\npulse 2\n", "## Status\nrunning\n"},
      {"## Status\nrunning\n## Pulse Log (gen1)\n", "## Status\nrunning\n"},
      {"\n## Pending Commune (written 2026-05-15T08:00:00+00:00)\nhello\n## Pulse Log (gen "
       "5)\nlog content\n",
       "\n## Pending Commune (written 2026-05-15T08:00:00+00:00)\nhello\n"},
      {"## Pulse Log (gen 5)\nlog content\n## Pending Commune (written x)\nhello\n", "\n"},
      {"## Status\n  ## Pulse Log (gen3)\nx\n", "## Status\n  ## Pulse Log (gen3)\nx\n"},
      {"a\n## pulse log (gen3)\n", "a\n## pulse log (gen3)\n"},
      {"a \u3000\r\n\t\n## Pulse Log (gen9)", "a\n"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(strip_pulse_log(in), want) << in;
}

}  // namespace
