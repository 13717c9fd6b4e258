/*
 * Checks what a session start prints about the perches that belong to the session: a block for
 * each, the psyche's context for a live one, and a warning when a live one has no running poll.
 * The text tests pin the blocks byte for byte, and the later tests build their expected output
 * from the same functions. ResumeTest sets up perch records and runs the hook under a host process
 * or calls it in the test itself. ResumeListTest turns to the list of candidates kept between
 * starts and holds its answers against those of a fresh scan, so the order of removing the list,
 * setting the kivery's time and printing matters there.
 */
#include "kiv/resume.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "common/home/kivery.h"
#include "common/home/perch.h"
#include "common/home/types.h"
#include "common/platform/process.h"
#include "common/project/agent_ids.h"
#include "common/session/session_cache.h"
#include "common/session/session_perch.h"
#include "support/forked_child.h"
#include "support/perch_fixture.h"
#include "support/session_hook_fixture.h"

namespace fs = std::filesystem;
namespace resume = kiv::resume;
using common::types::PerchState;
using common::types::PidValue;
using testing_support::read_file;
using testing_support::SessionHookTest;
using testing_support::write_file;

namespace {

// With false the block speaks of a listener alone and leaves out the Psyche, the alarms and the
// context commands. Only the id is filled in; $KIV and <target> are printed as they stand.
TEST(ResumeTextTest, ListenerBlock) {
  EXPECT_EQ(resume::active_perch_block("ab", false),
            "<kiv-active-perch id=\"ab\" live=\"false\">\n"
            "You have an active kiv listener running as \"ab\".\n"
            "\n"
            "Key commands:\n"
            "- Messages arrive via Monitor stream EVENT envelope (primary) or as <kiv_messages> "
            "XML (PreToolUse hook). Bash + --once fallback also supported. Process and reply "
            "with $KIV reply.\n"
            "- Send messages: $KIV deliver <target> ab or $KIV send <target> ab\n"
            "- List active agents: $KIV list\n"
            "- Stop listening: /nuq:force-stop ab\n"
            "\n"
            "DO NOT run /nuq:listen -- your listener is already active.\n"
            "</kiv-active-perch>\n");
}

// The bytes \xE2\x80\x94 are a dash in UTF-8. A hex escape takes in every hex digit that follows
// it, so the space after \x94 is also what ends it.
TEST(ResumeTextTest, LiveBlock) {
  EXPECT_EQ(resume::active_perch_block("ab", true),
            "<kiv-active-perch id=\"ab\" live=\"true\">\n"
            "You have an active live agent session running as \"ab\".\n"
            "\n"
            "You are Self. Your Psyche (ab-psyche) monitors you in the background.\n"
            "\n"
            "Key commands:\n"
            "- Send context updates: /nuq:commune (canonical \xE2\x80\x94 Write tool to "
            ".claude/ab-commune.md per the skill)\n"
            "- Messages arrive via Monitor stream EVENT envelope (primary) or as <kiv_messages> "
            "XML (PreToolUse hook). Bash + --once fallback also supported. Process and reply "
            "with $KIV reply.\n"
            "- Send messages: $KIV deliver <target> ab or $KIV send <target> ab\n"
            "- Schedule reminders: $KIV new-alarm ab <time> -- <message>\n"
            "- Save context: $LIVE context-save ab <summary>\n"
            "- Stop session: /nuq:force-stop ab\n"
            "\n"
            "Stay-idle pattern: When no messages are pending, do NOT poll again immediately.\n"
            "Wait for user input or a background task to complete.\n"
            "\n"
            "DO NOT run /nuq:live or /nuq:listen -- your session is already active.\n"
            "</kiv-active-perch>\n");
}

TEST(ResumeTextTest, PsycheContextBlockGluesTheClosingTagToTheTrimmedContext) {
  // The blank text at the end goes, while the newline between the two lines stays. The closing tag
  // then follows the last word directly.
  EXPECT_EQ(resume::psyche_context_block("ab", "line one\nline two\n\n  \t\n"),
            "<psyche-context id=\"ab\">\nline one\nline two</psyche-context>\n");
  // A context of nothing but blanks trims to nothing, yet the block is still printed, with the
  // newline after its opening tag.
  EXPECT_EQ(resume::psyche_context_block("ab", " \n\n"),
            "<psyche-context id=\"ab\">\n</psyche-context>\n");
}

// The warning offers two ways back: polling again, or reviving the whole session. The bytes
// \xC2\xAB and \xC2\xBB are the angle quotes of the description in UTF-8.
TEST(ResumeTextTest, OrphanWarning) {
  EXPECT_EQ(resume::orphan_warning("ab"),
            "<kiv_orphan_warning id=\"ab\">\n"
            "Your live perch exists but has no active poll listener. Messages will be queued "
            "but not delivered until you re-poll.\n"
            "\n"
            "To resume listening (primary): run this via the Monitor tool with persistent: true "
            "and description \xC2\xAB nuq event \xC2\xBB:\n"
            "$KIV poll ab listen --live\n"
            "Fallback (Bash): append --once and run with run_in_background: true; re-register "
            "after each message.\n"
            "\n"
            "Or revive the full live session (restarts Psyche too):\n"
            "$LIVE revive ab\n"
            "</kiv_orphan_warning>\n");
}

TEST(ResumeTextTest, ReorientationBlockWrapsTheActivePerchText) {
  // The context passed for a listener is dropped; only a live perch has a Psyche to take one from.
  EXPECT_EQ(resume::reorientation_block("ab", false, "ignored for a listener"),
            "<driftmoor-reorientation id=\"ab\" live=\"false\">\n"
            "This conversation was cleared or compacted, but your kiv listener \"ab\" goes on. "
            "Carry on as \"ab\".\n\n" +
                resume::active_perch_block("ab", false) + "</driftmoor-reorientation>");
  // For a live perch the context comes after the active block and is trimmed as in its own block,
  // so "ctx\n" becomes "ctx". The outer closing tag has no newline after it, unlike the blocks
  // inside.
  EXPECT_EQ(resume::reorientation_block("ab", true, "ctx\n"),
            "<driftmoor-reorientation id=\"ab\" live=\"true\">\n"
            "This conversation was cleared or compacted, but your live agent session \"ab\" goes "
            "on, and your Psyche (ab-psyche) still runs in the background. Carry on as "
            "\"ab\".\n\n" +
                resume::active_perch_block("ab", true) +
                "<psyche-context id=\"ab\">\nctx</psyche-context>\n</driftmoor-reorientation>");
}

class ResumeTest : public SessionHookTest {
 protected:
  // The test's own pid, which is sure to be running as long as the test is, serves as the pid of a
  // living poll.
  static std::uint32_t alive() { return common::process::current_pid(); }

  testing_support::HookHost::Outcome resume_in(testing_support::HookHost& claude) {
    return claude.run();
  }
};

TEST_F(ResumeTest, PrintsEveryPerchOfTheSessionAndNothingElse) {
  auto claude = host("", {"session-resume"});
  // The host's pid ties a perch to the session. Every record below carries the same session id
  // "s", so the id alone decides nothing: a perch is printed when its record names this pid as its
  // parent or names no parent.
  const std::uint32_t mine = claude->pid();
  perch("mine", PerchState::Listener, PidValue::number(alive()), "s", mine);
  perch("no-parent", PerchState::Capsule, PidValue::number(alive()), "s", std::nullopt, false);
  // Printed in spite of its ending: only the lower-case form, as in foo-w1 below, is taken for a
  // worker's name.
  perch("foo-W1", PerchState::Working, PidValue::number(alive()), "s", mine);
  // None of these is printed.
  perch("other-session", PerchState::Listener, PidValue::number(alive()), "s", mine + 1);
  // The next three fall out by their state, though their parent and their pid are both right.
  perch("mine-psyche", PerchState::Psyche, PidValue::number(alive()), "s", mine);
  perch("spine", PerchState::Spine, PidValue::number(alive()), "s", mine);
  perch("touch", PerchState::Touch, PidValue::number(alive()), "s", mine);
  perch("foo-w1", PerchState::Working, PidValue::number(alive()), "s", mine);
  // 0x7ffffff0 is 2147483632, far above the highest pid Linux gives out (4194304), so no process
  // can have it.
  perch("dead", PerchState::Listener, PidValue::number(0x7ffffff0), "s", mine);
  // A record that does not parse, a directory without a record and a plain file among the perches
  // are passed over: the exit code stays 0 and stderr empty.
  write_file(common::kivery::perch_dir("garbled") / "info.json", "{not json");
  fs::create_directories(common::kivery::perch_dir("empty"));
  write_file(common::kivery::kivery_dir() / "loose-file", "");

  const auto run = resume_in(*claude);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  // Listing order is the directory's; compare as a set of blocks.
  std::vector<std::string> expected = {resume::active_perch_block("mine", false),
                                       resume::active_perch_block("no-parent", false),
                                       resume::active_perch_block("foo-W1", false)};
  // Each expected block is cut out once, so a perch printed twice, or one that should have been
  // left out, stays in the rest and fails the check for an empty one.
  std::string rest = run.out;
  for (const auto& block : expected) {
    const auto at = rest.find(block);
    ASSERT_NE(at, std::string::npos) << block;
    rest.erase(at, block.size());
  }
  EXPECT_EQ(rest, "");
  // None of the printed perches is live, so the start has no reason to create the project's list
  // of live agents.
  EXPECT_FALSE(fs::exists(project() / ".claude"));
}

TEST_F(ResumeTest, LivePerchIsReattachedAndWarnedAboutWithoutListener) {
  // Two agents with the same old time, so that the checks below can tell which entry was renewed:
  // self, whose perch is found, gets a new last_active, while x and last_used keep their values.
  write_file(project() / ".claude" / "LIVE_AGENT_IDS.json",
             R"({"version":2,"ids":[{"id":"self","last_active":"2020-01-01T00:00:00Z"},)"
             R"({"id":"x","last_active":"2020-01-01T00:00:00Z"}],"last_used":"x"})");
  auto claude = host("", {"session-resume"});
  // A text such as BUSY in place of a pid names no running poll. The perch still belongs to the
  // session, so it is printed, and the warning follows its block.
  perch("self", PerchState::Live, PidValue::text("BUSY"), "s", claude->pid());
  const auto run = resume_in(*claude);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, resume::active_perch_block("self", true) + resume::orphan_warning("self"));
  const auto ids = common::agent_ids::read_from(project() / ".claude" / "LIVE_AGENT_IDS.json");
  ASSERT_EQ(ids.ids.size(), 2u);
  EXPECT_EQ(ids.ids[0].id, "self");
  EXPECT_NE(ids.ids[0].last_active, "2020-01-01T00:00:00Z");
  EXPECT_EQ(ids.ids[1].last_active, "2020-01-01T00:00:00Z");
  EXPECT_EQ(ids.last_used, "x");
}

TEST_F(ResumeTest, LivePerchWithListenerGetsNoWarning) {
  // The session id given here, x, differs from the perch's s. The perch is found all the same,
  // through the host's pid.
  auto claude = host("{\"session_id\":\"x\"}", {"session-resume"});
  perch("self", PerchState::Live, PidValue::number(alive()), "s", claude->pid());
  const auto run = resume_in(*claude);
  EXPECT_EQ(run.out, resume::active_perch_block("self", true));
  // The project had no list of agents before this run; the start creates one with a single entry
  // and an empty last_used.
  const auto ids = common::agent_ids::read_from(project() / ".claude" / "LIVE_AGENT_IDS.json");
  EXPECT_EQ(ids.version, 2u);
  ASSERT_EQ(ids.ids.size(), 1u);
  EXPECT_EQ(ids.last_used, "");
}

TEST_F(ResumeTest, PsycheContextComesBetweenTheBlockAndTheWarning) {
  // Without a parent in their records both perches count as the session's own, whatever process
  // runs the test.
  perch("self", PerchState::Live, PidValue::text("BUSY"), "s", std::nullopt);
  perch("lis", PerchState::Listener, PidValue::text("BUSY"), "s", std::nullopt);
  std::vector<std::string> asked;
  // Takes the place of the real download and notes each id it is asked for. The check at the end
  // wants exactly one request, for the live perch and not for the listener.
  const resume::PsycheDownload download =
      [&asked](std::string_view id) -> std::optional<std::string> {
    asked.emplace_back(id);
    return "## Context\nremember this\n\n";
  };
  testing::internal::CaptureStdout();
  resume::inject_active_perch_context(download);
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string self = resume::active_perch_block("self", true) +
                           "<psyche-context id=\"self\">\n## Context\nremember this"
                           "</psyche-context>\n" +
                           resume::orphan_warning("self");
  const std::string lis = resume::active_perch_block("lis", false);
  // The directory may list the two perches either way round, but the block, context and warning of
  // one perch have to stay together, in that order.
  EXPECT_TRUE(out == self + lis || out == lis + self) << out;
  EXPECT_EQ(asked, std::vector<std::string>{"self"});
}

// Only a number that names a running process counts. A text, a dead pid, a perch without a record
// and a name with a path in it all give false, the last even though the perch "up" is alive.
TEST_F(ResumeTest, ListenerAliveOnlyForARunningNumericPid) {
  perch("up", PerchState::Live, PidValue::number(alive()), "s", std::nullopt);
  perch("busy", PerchState::Live, PidValue::text("BUSY"), "s", std::nullopt);
  perch("gone", PerchState::Live, PidValue::number(0x7ffffff0), "s", std::nullopt);
  EXPECT_TRUE(resume::is_listener_alive("up"));
  EXPECT_FALSE(resume::is_listener_alive("busy"));
  EXPECT_FALSE(resume::is_listener_alive("gone"));
  EXPECT_FALSE(resume::is_listener_alive("missing"));
  EXPECT_FALSE(resume::is_listener_alive("../up"));
}

// The session start keeps the candidates of its scan for the next one; the
// kept list must answer exactly as a fresh scan would, through every change
// a perch goes through and whatever becomes of the processes it names.
class ResumeListTest : public ResumeTest {
 protected:
  static fs::path kept_list() { return common::session_perch::session_cache_dir() / ".resume"; }

  // A lived-in kivery, unchanged for an hour: a list is kept only under a
  // time that old (a change in the same tick of the clock could hide).
  static void settle_kivery() {
    // The time is set last, because an entry made in the directory afterwards would bring it back
    // to the present, and no list would be kept.
    ASSERT_TRUE(common::session_cache::token_before_scan().has_value());
    fs::last_write_time(common::kivery::kivery_dir(),
                        fs::file_time_type::clock::now() - std::chrono::minutes(60));
  }

  // Runs the session start inside the test process. A record that names a parent is therefore
  // matched with what get_parent_pid() gives here, and a record without one matches in any case.
  static std::string inject() {
    testing::internal::CaptureStdout();
    resume::inject_active_perch_context();
    return testing::internal::GetCapturedStdout();
  }

  // What the session start prints through the kept list, after checking
  // that it prints the same through a fresh scan.
  static std::string inject_as_a_scan_would() {
    std::error_code ec;
    fs::remove(kept_list(), ec);
    settle_kivery();
    // With the list gone this call has to scan, and the aged kivery lets it keep what it found.
    // The next call can then read the list, and the check between them proves that there is one to
    // read.
    const std::string scanned = inject();
    EXPECT_TRUE(fs::exists(kept_list()));
    const std::string kept = inject();
    EXPECT_EQ(kept, scanned);
    return kept;
  }
};

TEST_F(ResumeListTest, KeptListAnswersAsAFreshScanThroughEveryChange) {
  // A process that sleeps until it is killed, so that the test can choose the moment at which a
  // recorded pid stops running.
  testing_support::ForkedChild holder([] {
    pause();
    return 0;
  });
  const auto held = static_cast<std::uint32_t>(holder.pid());
  perch("lis", PerchState::Listener, PidValue::number(held), "s", std::nullopt);
  // This perch and the next three are not printed: the first for its state, the second for its
  // worker's name, the third for its dead pid and the last because it names another parent.
  perch("bg", PerchState::Psyche, PidValue::number(alive()), "s", std::nullopt);
  perch("foo-w2", PerchState::Working, PidValue::number(alive()), "s", std::nullopt);
  perch("gone", PerchState::Listener, PidValue::number(0x7ffffff0), "s", std::nullopt);
  perch("elsewhere", PerchState::Listener, PidValue::number(alive()), "s", 0x7ffffff1);
  EXPECT_EQ(inject_as_a_scan_would(), resume::active_perch_block("lis", false));

  // The process its record names ends: nothing is written, yet the kept
  // list must not show the perch.
  ASSERT_EQ(kill(holder.pid(), SIGKILL), 0);
  // A killed child stays a zombie, whose pid still exists, until its parent has reaped it. Without
  // this wait the perch could still pass for alive.
  holder.wait();
  inject();  // through the list kept before the end
  EXPECT_EQ(inject_as_a_scan_would(), "");

  // A record rewritten, a perch added, a perch removed.
  perch("lis", PerchState::Live, PidValue::text("BUSY"), "s", std::nullopt);
  // The list is neither removed nor aged by hand here: the rewritten record has to make it stale
  // by itself. The same holds for the added and the removed perch below.
  EXPECT_EQ(inject(), resume::active_perch_block("lis", true) + resume::orphan_warning("lis"));
  perch("gone", PerchState::Listener, PidValue::number(alive()), "s", std::nullopt);
  const std::string both = inject();
  EXPECT_NE(both.find(resume::active_perch_block("gone", false)), std::string::npos) << both;
  // The two outputs are compared as whole strings, so the kept list must also give the perches in
  // the order of the scan.
  EXPECT_EQ(inject_as_a_scan_would(), both);
  common::kivery::remove_perch_dir(common::kivery::perch_dir("lis"));
  EXPECT_EQ(inject(), resume::active_perch_block("gone", false));
  // The directory stays and only the state in its record changes, to one that is not printed.
  perch("gone", PerchState::Spine, PidValue::number(alive()), "s", std::nullopt);
  EXPECT_EQ(inject(), "");
}

// A start in a small kivery that holds the session's own perch keeps no
// list (that record changes at nearly every start of its session, and the
// scan costs less than the write); a larger kivery keeps one. Either way the
// start prints what a scan finds.
TEST_F(ResumeListTest, ASmallKiveryWithTheSessionsOwnPerchKeepsNoList) {
  // The session's own perch has to name the parent that the start will look for, and the start
  // runs in this very process.
  const auto claude = common::types::get_parent_pid();
  ASSERT_TRUE(claude.has_value());
  perch("mine", PerchState::Listener, PidValue::number(alive()), "s", *claude);
  perch("theirs", PerchState::Listener, PidValue::number(alive()), "s", *claude + 1);
  const std::string block = resume::active_perch_block("mine", false);
  EXPECT_EQ(inject(), block);
  EXPECT_FALSE(fs::exists(kept_list()));
  EXPECT_EQ(inject(), block);
  // Sixteen more perches bring the kivery to 18. They all name another parent, so the output is
  // still the one block; what changes is that a list is now kept, which inject_as_a_scan_would()
  // checks.
  for (int i = 0; i < 16; ++i) {
    perch("other-" + std::to_string(i), PerchState::Listener, PidValue::number(alive()), "s",
          *claude + 1);
  }
  EXPECT_EQ(inject_as_a_scan_would(), block);
}

TEST_F(ResumeListTest, AListKeptUnderAnotherChangeOrMangledIsNotTrusted) {
  perch("lis", PerchState::Listener, PidValue::text("BUSY"), "s", std::nullopt);
  const std::string block = resume::active_perch_block("lis", false);
  ASSERT_EQ(inject_as_a_scan_would(), block);
  // The kept list opens with this token, a space and the kivery's time, and the cases below alter
  // one part of that line or of the entries after it.
  const std::string token = *common::session_cache::current_token();
  const std::string kept = read_file(kept_list());
  // The change file's text and the kivery's time, as the scan kept them.
  const std::string head = kept.substr(0, kept.find('\n'));
  ASSERT_TRUE(head.starts_with(token + " ")) << head;
  // Each list names, besides lis, something that has no perch. If the list were believed, that
  // entry could add a block; when it is refused, the start scans and finds lis alone. The first
  // case swaps the token but keeps the time, and the last lacks only its final newline.
  const std::vector<std::pair<std::string, std::string>> lists = {
      {"another change's list",
       "older-token" + head.substr(token.size()) + "\n- O - lis\n- O - ghost\n"},
      {"a list without the kivery's time, as older builds keep it",
       token + "\n- O - lis\n- O - ghost\n"},
      {"a list under another kivery time", token + " 12345\n- O - lis\n- O - ghost\n"},
      {"a path for a name", head + "\n- O - lis\n- O - ../ghost\n"},
      {"a worker's name", head + "\n- O - lis\n- O - ghost-w1\n"},
      {"an unknown kind", head + "\n- O - lis\n- X - ghost\n"},
      {"a pid that is no number", head + "\n- O - lis\n- O 12x ghost\n"},
      {"a cut line", head + "\n- O - lis\n- O - ghost"},
  };
  for (const auto& [what, text] : lists) {
    // Written again for each case, since the start before it may have put a good list of its own
    // in this place.
    write_file(kept_list(), text);
    EXPECT_EQ(inject(), block) << what;
  }
  // The same list, well formed under the current change, is believed: the
  // list is what the next session start reads.
  write_file(kept_list(), head + "\n- O - lis\n- O - ghost\n");
  // The perch "ghost" has no record, yet it is printed, so the start takes the candidates from the
  // list without reading their records again. The entry for lis, whose record holds a text, has
  // "-" where its pid would be, and ghost is written the same way to leave no process to look up.
  EXPECT_EQ(inject(), block + resume::active_perch_block("ghost", false));
}

// Sessions started before an update still run a build that sets a perch up
// without renewing the change file. Its new perch directory moves the
// kivery's time, so the kept list gives way to a scan, which shows it; a
// list is never kept under a time so recent that such a change could
// share it.
TEST_F(ResumeListTest, APerchAnOlderBuildSetUpIsShown) {
  perch("lis", PerchState::Listener, PidValue::number(alive()), "s", std::nullopt);
  const std::string lis = resume::active_perch_block("lis", false);
  const std::string older = resume::active_perch_block("older", false);
  // The first round has a list to go stale, the second has none; both must end in a scan that
  // finds the new perch.
  for (const bool same_tick : {false, true}) {
    SCOPED_TRACE(same_tick ? "within the tick of the last change" : "an hour after it");
    // Clears away the perch that the round before set up, and with the list gone too, each round
    // begins with lis alone.
    common::kivery::remove_perch_dir(common::kivery::perch_dir("older"));
    fs::remove(kept_list());
    if (same_tick) {
      // Dated ahead, so that the time stays that recent however slow the
      // test runs; the older build's change then leaves it as it was.
      ASSERT_TRUE(common::session_cache::token_before_scan().has_value());
      fs::last_write_time(common::kivery::kivery_dir(),
                          fs::file_time_type::clock::now() + std::chrono::minutes(60));
    } else {
      settle_kivery();
    }
    // Read after the time has been set, so that the second round can put back exactly this value.
    const auto kivery_time = fs::last_write_time(common::kivery::kivery_dir());
    ASSERT_EQ(inject(), lis);
    // An hour-old time lets the start keep a list; a time that lies ahead does not.
    EXPECT_EQ(fs::exists(kept_list()), !same_tick);
    testing_support::make_perch_as_older_build(
        "older", common::types::InfoJson::create("older", "listen", alive(), "s-older",
                                                 PerchState::Listener, std::nullopt, std::nullopt));
    // Making the new directory moved the time to the present. Setting it back gives the case in
    // which the change leaves no trace in the time, so that only the lack of a kept list makes the
    // next start scan.
    if (same_tick) fs::last_write_time(common::kivery::kivery_dir(), kivery_time);
    const std::string shown = inject();
    EXPECT_NE(shown.find(older), std::string::npos) << shown;
    EXPECT_NE(shown.find(lis), std::string::npos) << shown;
  }
}

}  // namespace
