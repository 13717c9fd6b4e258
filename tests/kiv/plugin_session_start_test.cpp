/*
 * Checks what kiv's session-start hook prints, and what it leaves in the environment file, the
 * perches and the home. The first tests call its pure functions directly. The others run the
 * program through SessionHookTest: a test makes the hosting process with host(), may record
 * perches that name its pid, then calls run() and compares output and files. Expected blocks
 * mostly come from the library's own builders, so these tests check which blocks appear, and in
 * what order, more than their wording. A fresh home still owes its primer, so several tests claim
 * it first with primer_shown().
 */
#include "kiv/plugin_session_start.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/home/kivery.h"
#include "common/home/types.h"
#include "common/platform/os_error.h"
#include "common/platform/process.h"
#include "common/project/agent_ids.h"
#include "common/tracked/git.h"
#include "common/tracked/tracked_worktree.h"
#include "kiv/hook_check.h"
#include "kiv/primer.h"
#include "kiv/resume.h"
#include "kiv/session_env.h"
#include "live/download.h"
#include "live/pick_spec.h"
#include "support/child_process.h"
#include "support/git_fixture.h"
#include "support/held_lock.h"
#include "support/session_hook_fixture.h"
#include "support/tmpfs_mount.h"
#include "support/tracing_required.h"

namespace fs = std::filesystem;
namespace pss = kiv::plugin_session_start;
using common::os_error::describe_errno;
using common::types::PerchState;
using common::types::PidValue;
using testing_support::hook_input;
using testing_support::read_file;
using testing_support::SessionHookTest;
using testing_support::write_file;

namespace {

// The id a started session brings in its hook input. After a successful adoption, session_of() on
// the perch must return this value.
constexpr const char* NEW_ID = "0b7c5f52-4a0e-4d35-9d0e-3b1f2f0c9a11";
// The id a perch holds before the hook runs. Tests look for it in the echo-commune message, or
// find it unchanged where the perch must not be adopted.
constexpr const char* PRIOR_ID = "5d1e0c36-0c52-4a3e-9b8e-6f0e2b1c7a42";
constexpr const char* STALE_ID = "9f0a1b2c-3d4e-4f50-8a6b-7c8d9e0f1a2b";

// Puts the path between double quotes without escaping it, which is right only for a path free of
// shell specials. The odd-characters test at the end therefore spells out its expected lines with
// escape_value() instead.
std::string exe_lines_of(const fs::path& exe) {
  return "export KIV=\"" + exe.string() + "\"\nexport LIVE=\"" + exe.string() + " live\"\n";
}

// --- Pure parts ---------------------------------------------------------------

TEST(ClaudeUuidShapeTest, AcceptsOnlyTheHyphenatedHexForm) {
  // Each rejected row breaks the form in its own way. "12345678-1234-1234-1234-12345678901" has 35
  // characters and the next row 37. "123456781234-1234-1234-123456789012-" has the right 36 and
  // the right four hyphens, but at the wrong places, so neither a length check nor a hyphen count
  // would be enough. The last row has a single non-hex letter at the very end, which catches a
  // loop that stops early.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"12345678-1234-1234-1234-123456789012", true},
      {"ABCDEF12-3456-7890-ABCD-EF0123456789", true},
      {"abcdef12-3456-7890-ABCD-ef0123456789", true},
      {"00000000-0000-0000-0000-000000000000", true},
      {"12345678-1234-1234-1234-12345678901", false},
      {"12345678-1234-1234-1234-1234567890123", false},
      {"", false},
      {"123456781234-1234-1234-123456789012-", false},
      {"12345678X1234-1234-1234-123456789012", false},
      {"ZZZZZZZZ-1234-1234-1234-123456789012", false},
      {"path/trav-1234-1234-1234-123456789012", false},
      {"12345678-1234-1234-1234-12345678901G", false},
  };
  // The text is printed on failure, because the loop runs through all rows under one test name.
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(pss::is_claude_uuid_shape(text), expected) << text;
  }
}

TEST(FireEchoCommuneBodyTest, CarriesThePriorSessionAndSource) {
  const std::string id = "12345678-1234-1234-1234-123456789012";
  EXPECT_EQ(pss::build_fire_echo_commune_body(id, "clear"),
            "FIRE_ECHO_COMMUNE_NOW prior_session=" + id + " forward_to_self=true source=clear");
  const auto compact = pss::build_fire_echo_commune_body(id, "compact");
  ASSERT_TRUE(compact);
  EXPECT_TRUE(compact->starts_with(pss::FIRE_ECHO_COMMUNE_NOW_PREFIX));
  EXPECT_TRUE(compact->ends_with("source=compact"));
  // An id of the wrong shape gives nullopt rather than a body with a hole in it, so a caller has
  // to test the result before sending.
  for (const char* bad : {"", "not-a-uuid", "../etc/passwd"}) {
    EXPECT_EQ(pss::build_fire_echo_commune_body(bad, "clear"), std::nullopt) << bad;
  }
}

TEST(FireEchoCommuneDispatchTest, AbsorbsEveryFailureOfTheDelivery) {
  testing_support::TempDir dir;
  write_file(dir.path() / "blocker", "");
  testing_support::ScopedEnv env;
  // No home can be made below a regular file: the delivery stops there.
  env.set("NUQ_HOME", (dir.path() / "blocker" / "home").string());
  // Standard error is captured around both calls, since the delivery must be silent as well as
  // free of exceptions: the hook's own output may not depend on whether the message got through.
  testing::internal::CaptureStderr();
  EXPECT_NO_THROW(pss::dispatch_fire_echo_commune("self", PRIOR_ID, "clear"));
  // An id too long for its psyche's perch id is not sent to either.
  EXPECT_NO_THROW(pss::dispatch_fire_echo_commune(std::string(60, 'a'), PRIOR_ID, "clear"));
  // Reading the captured text also ends the capture, so it comes after both calls and covers them
  // together.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(AutoPickTest, ParsesSourceAndAgentTypeOrNeither) {
  using In = pss::AutoPickSourceInput;
  // The rows fix how strict the reading is. Input that is not exactly one JSON object gives
  // neither value: trailing text, an array around the object and a leading byte order mark all
  // count. A repeated "source" spoils the result, while a repeated key that is not read, such as
  // "x", does no harm. A null or a number in "source" reads as absent.
  const std::vector<std::pair<std::string, In>> cases = {
      {"", In{}},
      {"not json", In{}},
      {R"({"source":"startup"})", In{"startup", std::nullopt}},
      {R"({"source":"startup","agent_type":"psyche"})", In{"startup", "psyche"}},
      {R"({"source":null,"agent_type":null,"other":[1,{"a":2}]})", In{}},
      {R"({"source":1})", In{}},
      {R"({"source":"startup","source":"startup"})", In{}},
      {R"({"source":"startup"} x)", In{}},
      {R"([{"source":"startup"}])", In{}},
      {"\xEF\xBB\xBF{\"source\":\"startup\"}", In{}},
      {R"({"source":"startup","x":1,"x":2})", In{"startup", std::nullopt}},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(pss::parse_auto_pick_source_input(input), expected) << input;
  }
}

TEST(AutoPickTest, OffersOnlyAFreshUserSessionWithoutAPerch) {
  using Env = pss::AutoPickEnvSnapshot;
  using In = pss::AutoPickSourceInput;
  const In startup{"startup", std::nullopt};
  // One row of the decision table; the name is what a failure prints, as the other members do not
  // identify the row.
  struct Case {
    std::string name;
    Env env;
    In src;
    bool active_perch;
    bool offered;
  };
  // The Env flags stand in the order handoff child, trampoline guard, echo commune, skip resume,
  // team member. One of them set is enough to withhold the offer. The source must be exactly
  // "startup", so "STARTUP" fails, and an agent type that is present but empty still counts as an
  // agent type.
  const std::vector<Case> cases = {
      {"fresh", Env{}, startup, false, true},
      {"clear", Env{}, In{"clear", std::nullopt}, false, false},
      {"compact", Env{}, In{"compact", std::nullopt}, false, false},
      {"resume", Env{}, In{"resume", std::nullopt}, false, false},
      {"empty source", Env{}, In{"", std::nullopt}, false, false},
      {"STARTUP", Env{}, In{"STARTUP", std::nullopt}, false, false},
      {"no source", Env{}, In{}, false, false},
      {"psyche", Env{}, In{"startup", "psyche"}, false, false},
      {"empty agent type", Env{}, In{"startup", ""}, false, false},
      {"handoff child", Env{true, false, false, false, false}, startup, false, false},
      {"trampoline guard", Env{false, true, false, false, false}, startup, false, false},
      {"both successors", Env{true, true, false, false, false}, startup, false, false},
      {"echo commune", Env{false, false, true, false, false}, startup, false, false},
      {"skip resume", Env{false, false, false, true, false}, startup, false, false},
      {"team member", Env{false, false, false, false, true}, startup, false, false},
      {"active perch", Env{}, startup, true, false},
      {"echo commune and perch", Env{false, false, true, false, false}, startup, true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pss::should_emit_auto_pick(c.env, c.src, c.active_perch), c.offered) << c.name;
  }
}

TEST(AutoPickTest, EnvSnapshotCountsEveryPresentValue) {
  testing_support::ScopedEnv env;
  // All five variables are cleared first, as the shell that runs the tests may itself have been
  // started from a session that sets some of them.
  for (const char* name : {"KIV_HANDOFF_CHILD", "NUQ_TRAMPOLINE_GUARD", "KIV_ECHO_COMMUNE",
                           "KIV_SKIP_RESUME", "CLAUDE_CODE_TEAM_NAME"}) {
    env.unset(name);
  }
  // Presence decides, not the value: an empty string and "0" both switch their flag on. Reading
  // "0" as off would change which sessions get the offer.
  env.set("KIV_HANDOFF_CHILD", "");
  env.set("KIV_ECHO_COMMUNE", "0");
  env.set("CLAUDE_CODE_TEAM_NAME", "\xff");  // not text: absent
  const auto snapshot = pss::AutoPickEnvSnapshot::capture();
  EXPECT_TRUE(snapshot.handoff_child);
  EXPECT_FALSE(snapshot.trampoline_guard);
  EXPECT_TRUE(snapshot.echo_commune);
  EXPECT_FALSE(snapshot.skip_resume);
  EXPECT_FALSE(snapshot.team_name);
}

TEST(AutoPickTest, TheOfferIsOneLineAroundTheSpec) {
  // The block itself has real line feeds around the spec. They become the two characters \n once
  // session_start_output_line() puts the block into a JSON string, which is what keeps the hook's
  // output on one line.
  EXPECT_EQ(pss::auto_pick_block(R"({"kind":"x"})"),
            "<nuq-live-auto-pick>\n{\"kind\":\"x\"}\n</nuq-live-auto-pick>");
  // The spec is JSON inside a JSON string, so its backslashes are escaped a second time: the two
  // in a\\b come out as four, and each quote gains a backslash.
  EXPECT_EQ(kiv::hook_check::session_start_output_line(pss::auto_pick_block(R"({"k":"a\\b"})")),
            R"({"hookSpecificOutput":{"hookEventName":"SessionStart","additionalContext":)"
            R"("<nuq-live-auto-pick>\n{\"k\":\"a\\\\b\"}\n</nuq-live-auto-pick>"}})"
            "\n");
}

TEST(SessionStartOutputTest, EscapesAsJsonStringsAndKeepsOtherCharacters) {
  EXPECT_EQ(kiv::hook_check::session_start_output_line("a\"\\\n\r\t\b\f\x01/\u00ab\u2014"),
            R"({"hookSpecificOutput":{"hookEventName":"SessionStart","additionalContext":)"
            R"("a\"\\\n\r\t\b\f\u0001/)"
            "\u00ab\u2014\"}}\n");
}

// --- Whole session starts -----------------------------------------------------

class PluginSessionStartTest : public SessionHookTest {
 protected:
  // The offer line of a fresh session in this project, built as the hook
  // builds it.
  static std::string offer_line() {
    return kiv::hook_check::session_start_output_line(
        pss::auto_pick_block(live::pick_spec::build_spec(std::nullopt).dump()));
  }
  // The one-time primer as the first fresh start in a home hands it over.
  static std::string primer_line() {
    return kiv::hook_check::session_start_output_line(kiv::primer::build_primer_body());
  }
  // A machine that has shown its primer already.
  static void primer_shown() { ASSERT_TRUE(kiv::primer::claim_primer()); }
};

TEST_F(PluginSessionStartTest, StartupWithoutPerchWritesTheEnvironmentAndOffersThePicker) {
  // In an unclaimed home the primer would follow the offer in the same object, and the comparison
  // with offer_line() would fail.
  primer_shown();
  auto claude = host(hook_input(NEW_ID, "startup"));
  const auto run = claude->run();
  EXPECT_EQ(run.status, 0);
  const fs::path exe = testing_support::kiv_exe();
  // The whole file is compared, so an extra line or another order of the three exports fails as
  // well.
  EXPECT_EQ(read_file(env_file()),
            exe_lines_of(exe) + "export KIV_SESSION_ID=\"" + std::string(NEW_ID) + "\"\n");
  EXPECT_EQ(run.out, offer_line());
  EXPECT_TRUE(run.out.starts_with(
      R"({"hookSpecificOutput":{"hookEventName":"SessionStart","additionalContext":"<nuq-live-auto-pick>\n{)"));
  // The spec's closing brace, then an escaped line feed as two characters, the closing tag, the
  // end of the JSON object and one real line feed that ends the output.
  EXPECT_TRUE(run.out.ends_with("}\\n</nuq-live-auto-pick>\"}}\n"));
  // No settings file to sync; said on standard error only.
  EXPECT_EQ(run.err, "[kiv] settings.json sync: file missing, skipping\n");
}

TEST_F(PluginSessionStartTest, ThePrimerGoesToOneFreshStartOnlyAndNeverAgain) {
  // Counts the opening tags instead of only looking for one, so a primer printed twice by the same
  // start would be noticed too.
  const auto primers = [](const std::string& out) {
    int n = 0;
    for (auto at = out.find("<nuq-primer>"); at != std::string::npos;
         at = out.find("<nuq-primer>", at + 1)) {
      ++n;
    }
    return n;
  };
  // A resumed session is no fresh start: no primer, and it stays unclaimed.
  EXPECT_EQ(primers(host(hook_input(PRIOR_ID, "resume"))->run().out), 0);
  EXPECT_FALSE(fs::exists(kiv::primer::primer_marker_path()));

  // Both hosts are made on this thread; only their runs overlap. The two starts then compete for
  // the same unclaimed primer, and which one wins is left open.
  auto first = host(hook_input(NEW_ID, "startup"));
  auto second = host(hook_input(STALE_ID, "startup"));
  // Each thread writes its own string, and both are read only after the joins, so they need no
  // lock.
  std::string out_first, out_second;
  std::thread a([&] { out_first = first->run().out; });
  std::thread b([&] { out_second = second->run().out; });
  a.join();
  b.join();
  // The sum is checked, not each output: 1 + 0 and 0 + 1 are both right, while 2 would mean that
  // both starts claimed the primer and 0 that neither did.
  EXPECT_EQ(primers(out_first) + primers(out_second), 1) << out_first << out_second;
  // It follows the picker's offer, in the same output line: Claude Code reads
  // a hook's output as one JSON object and would reject two lines whole.
  const std::string& shown = primers(out_first) == 1 ? out_first : out_second;
  EXPECT_EQ(shown, kiv::hook_check::session_start_output_line(
                       pss::auto_pick_block(live::pick_spec::build_spec(std::nullopt).dump()) +
                       "\n" + kiv::primer::build_primer_body()));
  EXPECT_EQ(primers(host(hook_input(NEW_ID, "startup"))->run().out), 0);
}

// A primer lock that cannot be had costs a fresh start no more than a short
// wait: held by another start that hangs, or made by another user while the
// home was open and held by them at will. The start hands over the rest,
// and the primer goes to a later start once the lock is ours to take.
TEST_F(PluginSessionStartTest, AHeldPrimerLockNeverHoldsTheStartUpAndThePrimerComesLater) {
  const fs::path lock_path = home() / "primer-shown.lock";
  for (const auto holder : testing_support::lock_holders()) {
    SCOPED_TRACE(testing_support::to_text(holder));
    // The round before ended with the marker in place, which would keep the primer from this
    // round's starts. Emptying the home also removes the old lock file before HeldLock takes the
    // path.
    fs::remove_all(home());
    fs::create_directories(home());
    testing_support::HeldLock held(lock_path, holder);
    auto claude = host(hook_input(NEW_ID, "startup"));
    // A steady clock, so that setting the system time during the run cannot shorten or stretch the
    // measured wait.
    const auto started = std::chrono::steady_clock::now();
    const auto run = claude->run();
    // Claude Code ends a session-start hook after 30 s (plugin/hooks/hooks.json).
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, offer_line());
    // A failure to get the lock is told on standard error with its cause, while the status stays 0
    // and the offer is printed in full.
    EXPECT_NE(run.err.find("[kiv] primer: " + held.refusal()), std::string::npos) << run.err;
    // No marker may exist yet: a start that marked the primer without showing it would lose it for
    // good.
    EXPECT_FALSE(fs::exists(kiv::primer::primer_marker_path()));

    held.make_free();
    // The later start carries a different session id and finds the lock free, so it gives the
    // offer and the primer together, just as a first start would.
    const auto later = host(hook_input(STALE_ID, "startup"))->run();
    EXPECT_EQ(later.status, 0) << later.err;
    EXPECT_EQ(later.out,
              kiv::hook_check::session_start_output_line(
                  pss::auto_pick_block(live::pick_spec::build_spec(std::nullopt).dump()) + "\n" +
                  kiv::primer::build_primer_body()));
    EXPECT_TRUE(fs::exists(kiv::primer::primer_marker_path()));
  }
}

// A cloned project decides what its agent-id list holds: a million ids make
// an offer of the same size as a dozen, and the start stays well inside its
// time limit.
TEST_F(PluginSessionStartTest, AMillionIdsInTheProjectsListGiveABoundedOffer) {
  primer_shown();
  constexpr std::size_t kIds = 1000000;
  std::string list = R"({"version": 1, "ids": [)";
  // The longest entry, "a999999" with its quotes and comma, takes 10 bytes, so 12 for each id is
  // room enough and the string does not have to grow in the loop. The finished list is about 9.9
  // MB.
  list.reserve(kIds * 12 + 64);
  for (std::size_t i = 0; i < kIds; ++i) {
    // The comma goes before each entry but the first, as JSON allows none after the last.
    if (i > 0) list += ',';
    list += "\"a" + std::to_string(i) + '"';
  }
  list += "]}";
  write_file(project() / ".claude" / "LIVE_AGENT_IDS.json", list);
  auto claude = host(hook_input(NEW_ID, "startup"));
  const auto started = std::chrono::steady_clock::now();
  const auto run = claude->run();
  // Claude Code ends a session-start hook after 30 s (plugin/hooks/hooks.json).
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  EXPECT_EQ(run.status, 0) << run.err;
  // The limit is on the whole output line, wrapper and escapes included.
  EXPECT_LT(run.out.size(), 16u * 1024) << run.out.substr(0, 2000);
  // The ids left out are still counted: the offer names at most MAX_LISTED_AGENTS and gives the
  // rest as a number, so the entire list has to be read even though little of it is shown.
  EXPECT_NE(
      run.out.find("and " + std::to_string(kIds - live::pick_spec::MAX_LISTED_AGENTS) + " more"),
      std::string::npos);
}

// The first session after an install: the offer, the primer and the resume
// text of a perch that runs without this Claude process's parent all reach
// Claude in one JSON object, and the primer counts as shown only after it.
TEST_F(PluginSessionStartTest, TheFirstStartHandsEveryBlockOverInOneObject) {
  // primer_shown() is not called here, since this test needs the primer to be due.
  auto claude = host(hook_input(NEW_ID, "startup"));
  // Another session's perch, without a recorded parent: it belongs to every
  // session and is no active perch of this one.
  perch("elsewhere", PerchState::Listener, PidValue::number(common::process::current_pid()),
        PRIOR_ID, std::nullopt, false);
  const auto run = claude->run();
  EXPECT_EQ(run.status, 0);
  ASSERT_TRUE(run.out.ends_with("\n"));
  // The one line feed is the one at the end, so the blocks cannot have gone out as separate lines.
  EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 1) << run.out;
  // With exceptions switched off, bad JSON gives a discarded value, which the is_object() check
  // below turns into a readable failure.
  const auto doc = nlohmann::ordered_json::parse(run.out, nullptr, false);
  ASSERT_TRUE(doc.is_object()) << run.out;
  // ordered_json keeps the keys in the order read, so writing the document out again must give the
  // same bytes. A difference would mean other spacing, other escapes or a repeated key.
  EXPECT_EQ(doc.dump() + "\n", run.out);
  const std::string context = doc["hookSpecificOutput"]["additionalContext"].get<std::string>();
  // The order is fixed: offer, primer, resume text, with one line feed between blocks.
  EXPECT_EQ(context, pss::auto_pick_block(live::pick_spec::build_spec(std::nullopt).dump()) + "\n" +
                         kiv::primer::build_primer_body() + "\n" +
                         kiv::resume::active_perch_block("elsewhere", false));
  EXPECT_TRUE(fs::exists(kiv::primer::primer_marker_path()));
}

TEST_F(PluginSessionStartTest, ClearOfALivePerchReorientsAndAsksThePsycheForAnEchoCommune) {
  for (const bool stale_variable : {false, true}) {
    SCOPED_TRACE(stale_variable ? "stale KIV_SESSION_ID" : "no KIV_SESSION_ID");
    // Each round starts from an empty home, or the message and the perches of the first round
    // would still be there in the second.
    fs::remove_all(home());
    fs::remove(env_file());
    // The variable names a session that no perch holds. The expected results are the same with and
    // without it, so the prior session has to come from the perch.
    if (stale_variable) env_.set("KIV_SESSION_ID", STALE_ID);
    auto claude = host(hook_input(NEW_ID, "clear"));
    // The test's own pid stands for a listener that is running, and the host's pid as recorded
    // parent makes the perch this session's own. That is why host() comes before perch(), and
    // run() after both.
    perch("self", PerchState::Live, PidValue::number(common::process::current_pid()), PRIOR_ID,
          claude->pid());
    perch("self-psyche", PerchState::Psyche, PidValue::text("BUSY"), "", std::nullopt, false);
    const auto run = claude->run();
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, kiv::hook_check::session_start_output_line(
                           kiv::resume::reorientation_block("self", true, std::nullopt)));
    // The message goes to the psyche's perch, not to "self", and carries the id the perch held
    // before the start. The next check shows that the perch has the new id by then, so the old one
    // must be read before it is replaced.
    EXPECT_EQ(
        spooled("self-psyche"),
        std::vector<std::string>{"self|FIRE_ECHO_COMMUNE_NOW prior_session=" +
                                 std::string(PRIOR_ID) + " forward_to_self=true source=clear"});
    EXPECT_EQ(session_of("self"), NEW_ID);
    // Re-oriented sessions get no resume text: nothing was re-attached.
    EXPECT_FALSE(fs::exists(project() / ".claude"));
    // Unset at the end of the round, so that a later round added to the list would begin without
    // it.
    env_.unset("KIV_SESSION_ID");
  }
}

TEST_F(PluginSessionStartTest, AnotherAgentsInheritedSessionVariableDoesNotSteerTheClear) {
  // A claude started from another agent's shell inherits that agent's
  // KIV_SESSION_ID; its perch runs under another Claude process.
  constexpr const char* OTHER_ID = "99999999-9999-4999-8999-999999999999";
  env_.set("KIV_SESSION_ID", OTHER_ID);
  auto claude = host(hook_input(NEW_ID, "clear"));
  const auto up = PidValue::number(common::process::current_pid());
  // Parent 1 is not the hosting process, so this perch belongs to someone else although its
  // session id matches the inherited variable. A lookup by the variable alone would pick it.
  perch("other", PerchState::Live, up, OTHER_ID, 1);
  perch("other-psyche", PerchState::Psyche, PidValue::text("BUSY"), "", std::nullopt, false);
  perch("agentx", PerchState::Live, up, PRIOR_ID, claude->pid());
  perch("agentx-psyche", PerchState::Psyche, PidValue::text("BUSY"), "", std::nullopt, false);

  const auto run = claude->run();
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, kiv::hook_check::session_start_output_line(
                         kiv::resume::reorientation_block("agentx", true, std::nullopt)));
  // Three things must stay untouched for the other agent: its psyche gets no message, its session
  // id stays, and the re-orientation names "agentx".
  EXPECT_EQ(spooled("other-psyche"), std::vector<std::string>{});
  EXPECT_EQ(spooled("agentx-psyche"),
            std::vector<std::string>{"agentx|FIRE_ECHO_COMMUNE_NOW prior_session=" +
                                     std::string(PRIOR_ID) + " forward_to_self=true source=clear"});
  EXPECT_EQ(session_of("other"), OTHER_ID);
  EXPECT_EQ(session_of("agentx"), NEW_ID);
}

TEST_F(PluginSessionStartTest, TheEnvironmentLinesBeginOnALineOfTheirOwn) {
  primer_shown();
  const fs::path exe = testing_support::kiv_exe();
  // Each row is tried twice over: the file's bytes are compared, and then a real shell sources the
  // file.
  struct Case {
    std::string left;        // what another hook left in the file
    std::string other_seen;  // $OTHER in a shell that sources the file
  };
  // Without a line break of its own, the first export would be swallowed by the comment in the
  // second row, and in the third it would run on as OTHER=1export. The last row already ends in a
  // line feed, so no empty line may be added.
  const std::vector<Case> cases = {
      {"", ""},
      {"# written by another hook", ""},
      {"export OTHER=1", "1"},
      {"export OTHER=1\n", "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.left);
    write_file(env_file(), c.left);
    const auto run = host(hook_input(NEW_ID, "resume"))->run();
    EXPECT_EQ(run.status, 0);
    // A line feed is expected only after text that lacks one. An empty file gets none, so its
    // first line is the KIV export.
    const std::string before = c.left.empty() || c.left.ends_with('\n') ? c.left : c.left + "\n";
    EXPECT_EQ(read_file(env_file()), before + exe_lines_of(exe) + "export KIV_SESSION_ID=\"" +
                                         std::string(NEW_ID) + "\"\n");
    testing_support::ChildSpec spec;
    // With bash -c, the first argument after the script becomes $0 and the next one $1, hence the
    // extra "bash" before the file's path. ${OTHER-} gives an empty string where the variable is
    // unset.
    spec.program = "/bin/bash";
    spec.args = {"-c", R"(source "$1"; printf '%s|%s' "$KIV" "${OTHER-}")", "bash",
                 env_file().string()};
    testing_support::ChildProcess shell(spec);
    const auto done = shell.finish();
    ASSERT_TRUE(done);
    EXPECT_EQ(shell.out(), exe.string() + "|" + c.other_seen);
  }
}

// A session environment file that cannot take the lines: the start says so
// in one line naming the file and the cause, ends as a failed hook (status
// 1; 2 would block the session), and still hands its context over, which
// Claude Code takes from a failed hook too. All three lines go in one write:
// a file that refuses it holds none of them, and a short one is said.
TEST_F(PluginSessionStartTest, AnEnvironmentFileThatCannotTakeTheLinesIsSaid) {
  primer_shown();
  const fs::path fsdir = root() / "envfs";
  const std::string before = "export OTHER=1\n";
  // One way for the append to fail. The make function runs after the mount, so what it creates
  // lies on the small file system and is not hidden beneath it.
  struct Case {
    std::string name;
    bool on_tmpfs;  // the file lies on a small file system of its own
    std::function<fs::path(testing_support::TmpfsMount*)> make;  // the file's path
    std::string cause;                // what the line says after the file's name
    std::optional<std::string> left;  // the file afterwards; nothing: no file
  };
  // Returned as a shared pointer because the filler has to live on after the row's make function,
  // until the hook has run against the full file system.
  const auto filled = [&](testing_support::Exhaust what) {
    auto filler = std::make_shared<testing_support::Filler>(fsdir / "filler", what);
    EXPECT_TRUE(filler->fill()) << filler->error();
    return filler;
  };
  std::shared_ptr<testing_support::Filler> filler;
  const std::vector<Case> cases = {
      {"a folder", false,
       [&](auto*) {
         fs::create_directories(root() / "env" / "folder");
         return root() / "env" / "folder";
       },
       describe_errno(EISDIR), std::nullopt},
      {"a device that takes nothing", false, [](auto*) { return fs::path("/dev/full"); },
       "not a regular file", std::nullopt},
      {"a missing folder", false, [&](auto*) { return root() / "gone" / "session.sh"; },
       describe_errno(ENOENT), std::nullopt},
      {"a read-only file system, the file there", true,
       [&](testing_support::TmpfsMount* m) {
         // The file has to be written before the switch to read-only; afterwards even the test
         // could not create it.
         write_file(fsdir / "session.sh", before);
         EXPECT_TRUE(m->set_read_only(true));
         return fsdir / "session.sh";
       },
       describe_errno(EROFS), before},
      {"a read-only file system, no file yet", true,
       [&](testing_support::TmpfsMount* m) {
         EXPECT_TRUE(m->set_read_only(true));
         return fsdir / "session.sh";
       },
       describe_errno(EROFS), std::nullopt},
      {"a full file system", true,
       [&](auto*) {
         // The empty file is made while there is still room, so opening it works and it is the
         // write that fails. It must still be empty afterwards, unlike in the inode row, where the
         // file cannot be created at all.
         write_file(fsdir / "session.sh", "");
         filler = filled(testing_support::Exhaust::Space);
         return fsdir / "session.sh";
       },
       describe_errno(ENOSPC), ""},
      {"no inode left", true,
       [&](auto*) {
         // Here no file exists yet and creating one needs an inode, so the same ENOSPC comes from
         // the creation and not from the write.
         filler = filled(testing_support::Exhaust::Inodes);
         return fsdir / "session.sh";
       },
       describe_errno(ENOSPC), std::nullopt},
  };
  bool mounted_all = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<testing_support::TmpfsMount> mount;
    if (c.on_tmpfs) {
      mount.emplace(fsdir, "256k", 64);
      if (!mount->ok()) {
        // A machine that may not mount still tries the rows that need no mount, and the test is
        // marked as skipped at the end. Under CI a refused mount is a failure, so that these rows
        // cannot drop out unnoticed.
        mounted_all = false;
        if (testing_support::under_ci()) ADD_FAILURE() << "cannot mount: " << mount->refusal();
        continue;
      }
    }
    const fs::path file = c.make(mount ? &*mount : nullptr);
    env_.set("CLAUDE_ENV_FILE", file.string());
    const auto run = host(hook_input(NEW_ID, "startup"))->run();
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.err.find("[kiv] session environment: could not append KIV, LIVE and "
                           "KIV_SESSION_ID to " +
                           file.string() + ": " + c.cause + "\n"),
              std::string::npos)
        << run.err;
    // The session still gets its offer in full, even though the status is 1.
    EXPECT_EQ(run.out, offer_line());
    if (file != "/dev/full") {
      if (c.left) {
        EXPECT_EQ(read_file(file), *c.left);
      } else {
        // Covers both outcomes of a row without contents: no file was made at the path, or, in the
        // folder row, what is there is still a folder.
        EXPECT_FALSE(fs::is_regular_file(file));
      }
    }
    // Dropped while the row's mount is still in scope, so the filler is gone before the file
    // system under it.
    filler.reset();
  }
  if (!mounted_all) GTEST_SKIP() << "cannot mount a tmpfs here: its rows were not tried";
}

// Room for part of the lines: the write that took some of them is said as
// short, with what it wrote, and what it wrote stays (another hook may have
// appended after it since).
TEST_F(PluginSessionStartTest, AShortWriteOfTheEnvironmentLinesIsSaid) {
  primer_shown();
  const fs::path fsdir = root() / "envfs";
  testing_support::TmpfsMount mount(fsdir, "256k");
  if (!mount.ok()) {
    if (testing_support::under_ci()) FAIL() << "cannot mount: " << mount.refusal();
    GTEST_SKIP() << "cannot mount a tmpfs here (" << mount.refusal() << ")";
  }
  // The last page of the file has 96 bytes free, and no page is left.
  const fs::path file = fsdir / "session.sh";
  // 3999 characters and a line feed make 4000 bytes, which leaves 96 of a 4096-byte page. Since
  // the text ends in a line feed, the hook adds none, and all 96 bytes go to the export lines.
  const std::string before(4000 - 1, '#');
  write_file(file, before + "\n");
  testing_support::Filler filler(fsdir / "filler", testing_support::Exhaust::Space);
  ASSERT_TRUE(filler.fill()) << filler.error();
  env_.set("CLAUDE_ENV_FILE", file.string());
  const auto run = host(hook_input(NEW_ID, "startup"))->run();
  EXPECT_EQ(run.status, 1) << run.err;
  // The three lines take 95 bytes plus twice the length of the program's path, so 155 for a path
  // of 30 characters. That is more than 96 for any absolute path, so the write has to fall short.
  const std::string lines =
      exe_lines_of(testing_support::kiv_exe()) + "export KIV_SESSION_ID=\"" + NEW_ID + "\"\n";
  EXPECT_NE(run.err.find("[kiv] session environment: could not append KIV, LIVE and "
                         "KIV_SESSION_ID to " +
                         file.string() + ": short write (96 of " + std::to_string(lines.size()) +
                         " bytes)\n"),
            std::string::npos)
      << run.err;
  // The file keeps exactly the first 96 bytes of the lines, cut wherever that falls, and nothing
  // before them has changed.
  EXPECT_EQ(read_file(file), before + "\n" + lines.substr(0, 96));
  EXPECT_EQ(run.out, offer_line());
}

// A primer whose mark cannot be made is not shown: shown without it, the
// next fresh start would show it again, word for word. Once the home takes
// the mark, one start shows it and no start after.
TEST_F(PluginSessionStartTest, APrimerWhoseMarkCannotBeMadeIsNotShown) {
  // The file system is mounted at the home itself, because the lock file and the mark are both
  // made there and the inodes have to run out for them.
  testing_support::TmpfsMount mount(home(), "4m", 512);
  if (!mount.ok()) {
    if (testing_support::under_ci()) FAIL() << "cannot mount: " << mount.refusal();
    GTEST_SKIP() << "cannot mount a tmpfs here (" << mount.refusal() << ")";
  }
  const auto primers = [](const std::string& out) {
    std::size_t n = 0;
    for (auto at = out.find("<nuq-primer>"); at != std::string::npos;
         at = out.find("<nuq-primer>", at + 1)) {
      ++n;
    }
    return n;
  };
  // A start before has left what every start leaves, the primer's lock file
  // among it; then the home runs out of inodes.
  EXPECT_EQ(host(hook_input(PRIOR_ID, "resume"))->run().status, 0);
  (void)kiv::primer::PrimerTurn::take();
  // The lock file has to exist before this point. A resumed session does not claim the primer, so
  // the turn is taken by hand above; otherwise the next start could fail at the lock and never
  // reach the mark, which is the case tested.
  testing_support::Filler filler(home() / "filler", testing_support::Exhaust::Inodes);
  ASSERT_TRUE(filler.fill()) << filler.error();

  const auto unmarked = host(hook_input(NEW_ID, "startup"))->run();
  EXPECT_EQ(primers(unmarked.out), 0u) << unmarked.out;
  EXPECT_NE(unmarked.err.find("[kiv] primer: cannot make its mark " +
                              kiv::primer::primer_marker_path().string() + ": " +
                              describe_errno(ENOSPC) + "; not shown"),
            std::string::npos)
      << unmarked.err;
  EXPECT_FALSE(fs::exists(kiv::primer::primer_marker_path()));

  // Gives the inodes back, so the next start can make its mark. It shows the primer, and the one
  // after it does not.
  filler.release();
  EXPECT_EQ(primers(host(hook_input(NEW_ID, "startup"))->run().out), 1u);
  EXPECT_TRUE(fs::exists(kiv::primer::primer_marker_path()));
  EXPECT_EQ(primers(host(hook_input(STALE_ID, "startup"))->run().out), 0u);
}

TEST_F(PluginSessionStartTest, ACreatedEnvironmentFileIsTheUsersAloneWhateverTheUmask) {
  primer_shown();
  // The mask belongs to the whole process and is inherited by its children. With 0 nothing is
  // taken from the mode asked for, so 0600 can only come from the hook itself. The old mask is put
  // back before the first check, so a failing assertion cannot leave it changed.
  const mode_t old_mask = ::umask(0);
  const auto run = host(hook_input(NEW_ID, "startup"))->run();
  ::umask(old_mask);
  EXPECT_EQ(run.status, 0);
  struct stat st {};
  ASSERT_EQ(::lstat(env_file().c_str(), &st), 0);
  // The mask 07777 drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // An existing file keeps the mode its owner gave it.
  fs::permissions(env_file(),
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  // This start appends to the file made by the one before. Mode 0640, the owner's read and write
  // plus the group's read, must still be there.
  EXPECT_EQ(host(hook_input(NEW_ID, "startup"))->run().status, 0);
  ASSERT_EQ(::lstat(env_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(PluginSessionStartTest, InputOverTheCapCountsAsMalformed) {
  primer_shown();
  const fs::path exe = testing_support::kiv_exe();
  constexpr std::size_t kTenMb = 10 * 1024 * 1024;
  const std::string head =
      R"({"session_id":")" + std::string(NEW_ID) + R"(","source":"clear","x":)";
  // The head is 74 bytes long, so depth is (10485760 - 74) / 2 = 5242843. Head, brackets and the
  // closing brace then come to 10485761 bytes, one more than kTenMb, so the input is barely too
  // long and otherwise well-formed JSON.
  const std::size_t depth = (kTenMb - head.size()) / 2;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"deep nesting", head + std::string(depth, '[') + std::string(depth, ']') + "}"},
      {"a long string", head + "\"" + std::string(kTenMb, 'x') + "\"}"},
  };
  for (const auto& [name, input] : cases) {
    SCOPED_TRACE(name);
    fs::remove(env_file());
    auto claude = host(input);
    // This perch would be re-oriented and given the new id if the input were read, since its
    // source is "clear" and the host is its parent. That it keeps PRIOR_ID shows the input was
    // dropped whole, and not cut at the cap and used in part.
    perch("self", PerchState::Live, PidValue::number(common::process::current_pid()), PRIOR_ID,
          claude->pid());
    const auto run = claude->run();
    EXPECT_EQ(run.status, 0);
    // No session id, no re-orientation: the input was not read as one.
    EXPECT_EQ(read_file(env_file()), exe_lines_of(exe));
    EXPECT_EQ(session_of("self"), PRIOR_ID);
    EXPECT_EQ(run.out.find("driftmoor-reorientation"), std::string::npos);
  }
}

TEST_F(PluginSessionStartTest, CompactOfAListenerPerchReorientsAndSendsNothing) {
  auto claude = host(hook_input(NEW_ID, "compact"));
  // A listener has no psyche, so there is nobody to ask for an echo commune. The false in the
  // expected block marks the perch as not live.
  perch("lis", PerchState::Listener, PidValue::number(common::process::current_pid()), PRIOR_ID,
        claude->pid());
  const auto run = claude->run();
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, kiv::hook_check::session_start_output_line(
                         kiv::resume::reorientation_block("lis", false, std::nullopt)));
  EXPECT_EQ(spooled("lis-psyche"), std::vector<std::string>{});
  // The missing folder shows that no perch was made just to hold a message.
  EXPECT_FALSE(fs::exists(common::kivery::perch_dir("lis-psyche")));
  EXPECT_EQ(session_of("lis"), NEW_ID);
}

TEST_F(PluginSessionStartTest, MalformedPriorSessionIsReportedAndNotSent) {
  auto claude = host(hook_input(NEW_ID, "clear"));
  // "prior-uuid" does not have the UUID form, so no message body can be built from it. The
  // re-orientation does not depend on that and is still printed.
  perch("self", PerchState::Live, PidValue::number(common::process::current_pid()), "prior-uuid",
        claude->pid());
  const auto run = claude->run();
  EXPECT_EQ(run.out, kiv::hook_check::session_start_output_line(
                         kiv::resume::reorientation_block("self", true, std::nullopt)));
  EXPECT_NE(run.err.find("[FIRE-EC] malformed prior_session, skipping\n"), std::string::npos);
  EXPECT_EQ(spooled("self-psyche"), std::vector<std::string>{});
}

TEST_F(PluginSessionStartTest, StartupOfAnOwnLivePerchWithoutListenerResumesIt) {
  primer_shown();
  auto claude = host(hook_input(NEW_ID, "startup"));
  // The perch is this session's own but names no listener process, so the expected text ends with
  // the orphan warning.
  perch("self", PerchState::Live, PidValue::text("BUSY"), PRIOR_ID, claude->pid());
  const auto run = claude->run();
  EXPECT_EQ(run.status, 0);
  // The perch is active, so no offer; the resume text alone, as the one
  // output line.
  EXPECT_EQ(run.out, kiv::hook_check::session_start_output_line(
                         kiv::resume::active_perch_block("self", true) +
                         kiv::resume::orphan_warning("self")));
  // Resuming also enters the agent in the project's id list, which is created here. The entry
  // alone is checked along with an empty last_used, so a resume does not count as a pick.
  const auto ids = common::agent_ids::read_from(project() / ".claude" / "LIVE_AGENT_IDS.json");
  EXPECT_EQ(ids.version, 2u);
  ASSERT_EQ(ids.ids.size(), 1u);
  EXPECT_EQ(ids.ids[0].id, "self");
  EXPECT_EQ(ids.last_used, "");
  EXPECT_EQ(session_of("self"), NEW_ID);
}

// The own live perch's start in each state of the project's repository:
// the psyche's context reads as git answers each of its questions, and git
// runs only for what the stamp's own run leaves open.
TEST_F(PluginSessionStartTest, LivePerchContextAsksGitOnlyWhatTheStampLeavesOpen) {
  using testing_support::git_ok;
  using testing_support::git_run;
  primer_shown();
  env_.set("COMPUTERNAME", "m");
  env_.set("KIV_TEST_GIT_LIMIT_SCALE", "20");
  const fs::path outside = root() / "outside";
  fs::create_directories(outside);
  // The order of these steps makes the differences. The clones are taken at the second commit; the
  // third comes afterwards, and only "behind" fetches it. So "synced" still sees its upstream at
  // its own head, while "behind" has one commit to pull.
  const fs::path origin = root() / "origin";
  const std::string first = testing_support::make_repo(origin, "first");
  const std::string second = testing_support::add_commit(origin, "second");
  const auto clone = [&](const std::string& name) {
    git_ok(root(), {"clone", "-q", origin.string(), (root() / name).string()});
    return root() / name;
  };
  const fs::path synced = clone("synced");
  const fs::path behind = clone("behind");
  const fs::path detached = clone("detached");
  git_ok(detached, {"checkout", "-q", "--detach"});
  const fs::path gone = clone("gone");
  git_ok(gone, {"update-ref", "-d", "refs/remotes/origin/main"});
  const std::string third = testing_support::add_commit(origin, "third");
  git_ok(behind, {"fetch", "-q"});
  git_ok(root(), {"clone", "-q", "--depth", "1", "file://" + origin.string(),
                  (root() / "shallow").string()});
  const fs::path unborn = root() / "unborn";
  fs::create_directories(unborn);
  git_ok(unborn, {"init", "-q", "-b", "main"});
  const fs::path bare = root() / "bare.git";
  git_ok(root(), {"init", "-q", "--bare", "-b", "main", bare.string()});
  git_ok(origin, {"push", "-q", bare.string(), "main"});
  // The side commit grows from the first, so it is not an ancestor of main. Going back to main
  // afterwards matters, as the origin is itself one of the tested directories.
  git_ok(origin, {"checkout", "-q", "-b", "side", first});
  const std::string side = testing_support::add_commit(origin, "on the side");
  git_ok(origin, {"checkout", "-q", "main"});

  // What git answers, asked the long way: every field and count its own
  // question.
  const auto answer = [&](const std::vector<std::string>& args) -> std::optional<std::string> {
    auto run = git_run(fs::current_path(), args);
    if (run.code != 0) return std::nullopt;
    while (!run.out.empty() && run.out.back() == '\n') run.out.pop_back();
    return run.out;
  };
  // A range git cannot resolve counts as 0, for example when there is no upstream or the stored
  // head is unknown. The hook is expected to say 0 in those cases too.
  const auto count = [&](const std::string& range) {
    return answer({"rev-list", "--count", range}).value_or("0");
  };

  // git_runs is how many git processes the start may use. With the stored head at the head and
  // nothing to pull it is 2; a stored head that differs adds one run, and an upstream that is
  // ahead adds another, so "upstream ahead, stored head behind" needs 4.
  const struct {
    std::string name;
    fs::path dir;
    std::optional<std::string> stored_head;
    int git_runs;
  } cases[] = {
      {"no repository", outside, first, 1},
      {"no upstream, stored head is the head", origin, third, 2},
      {"no upstream, stored head behind", origin, first, 3},
      {"upstream at the head, stored head is the head", synced, second, 2},
      {"upstream at the head, stored head behind", synced, first, 3},
      {"upstream at the head, no stored head", synced, std::nullopt, 2},
      {"upstream ahead, stored head is the head", behind, second, 3},
      {"upstream ahead, stored head behind", behind, first, 4},
      {"detached head", detached, second, 2},
      {"upstream gone", gone, second, 2},
      {"no commits yet", unborn, first, 1},
      // A bare repository shows no work tree: everything is asked.
      {"bare repository", bare, first, 3},
      {"stored head not a commit", synced, std::string(40, '0'), 3},
      {"stored head off the branch", origin, side, 3},
      {"shallow clone, stored head beyond its history", root() / "shallow", first, 3},
  };
  // The agent's worktree of the tracked store is there, as after any save.
  ASSERT_TRUE(common::tracked::ensure_agent_worktree("self").ok());
  const fs::path runs = root() / "git-runs";
  // The wrapper writes a line for each git run, which makes the runs countable. It is put in the
  // path only after the repositories and the worktree have been set up.
  env_.set("PATH", testing_support::git_wrapper_path(root() / "bin",
                                                     "echo \"$*\" >> '" + runs.string() + "'"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::ScopedCwd cwd(c.dir);
    // The stored stamp always names branch main, and it has a subject only when it has a head, so
    // the two are either both there or both missing.
    const common::git::Stamp stored{"m", c.dir.filename().string(), "main", c.stored_head,
                                    c.stored_head ? std::optional<std::string>("s") : std::nullopt};
    write_file(common::kivery::agent_worktree_path("self") / "live_context.md",
               common::git::yaml_frontmatter(stored) + "## Context\nremember this\n");
    common::git::Stamp current{"m", c.dir.filename().string(), std::nullopt, std::nullopt,
                               std::nullopt};
    // The stamp asks about the head of a work tree only.
    const auto head = answer({"rev-parse", "HEAD"});
    // In a bare repository the first question is answered and the second is not, so the current
    // stamp stays without head, branch and subject there, although the commit counts are still
    // asked for.
    if (head && answer({"rev-parse", "--show-toplevel"})) {
      current.head_sha = head;
      current.branch = answer({"rev-parse", "--abbrev-ref", "HEAD"});
      current.head_subject = common::git::cap_subject_72(*answer({"log", "-1", "--format=%s"}));
    }
    // For "upstream ahead, stored head behind" this gives commits_since 1, the second commit, and
    // commits_unpulled 1, the third. Without a stored head the first count is 0 and git is not
    // asked.
    std::string context = "<psyche-stamp" + common::git::event_attrs(stored) + "/>\n" + "<current" +
                          common::git::event_attrs(current) + " commits_since=\"" +
                          (c.stored_head ? count(*c.stored_head + "..HEAD") : "0") +
                          "\" commits_unpulled=\"" + count("HEAD..@{upstream}") + "\"/>\n";
    // A different branch is enough for the directive. On a detached head git gives the branch as
    // HEAD, so that row has it even though the stored commit is the current one.
    if (stored.branch != current.branch || stored.head_sha != current.head_sha) {
      context += live::context::DRIFT_DIRECTIVE;
    }
    context += "## Context\nremember this\n";

    auto claude = host(hook_input(NEW_ID, "startup"));
    perch("self", PerchState::Live, PidValue::text("BUSY"), PRIOR_ID, claude->pid());
    // The questions asked above went through the wrapper as well. Removing the log right before
    // the run leaves only the hook's own git calls to count.
    fs::remove(runs);
    const auto run = claude->run();
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, kiv::hook_check::session_start_output_line(
                           kiv::resume::active_perch_block("self", true) +
                           kiv::resume::psyche_context_block("self", context) +
                           kiv::resume::orphan_warning("self")));
    const std::string asked = fs::exists(runs) ? read_file(runs) : std::string();
    EXPECT_EQ(std::count(asked.begin(), asked.end(), '\n'), c.git_runs) << asked;
  }
}

TEST_F(PluginSessionStartTest, NoOfferForSubagentsTeamsEchoCommunesAndSuccessors) {
  struct Case {
    std::string name;
    std::optional<std::string> agent_type;
    std::optional<std::string> variable;
  };
  // The variables are set to an empty value, as being present is what counts. The primer has not
  // been claimed here either, so the empty output shows that it is held back along with the offer.
  const std::vector<Case> cases = {
      {"agent type", "psyche", std::nullopt},
      {"team member", std::nullopt, "CLAUDE_CODE_TEAM_NAME"},
      {"echo-commune child", std::nullopt, "KIV_ECHO_COMMUNE"},
      {"handoff child", std::nullopt, "KIV_HANDOFF_CHILD"},
      {"trampoline successor", std::nullopt, "NUQ_TRAMPOLINE_GUARD"},
      {"scripted", std::nullopt, "KIV_SKIP_RESUME"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.variable) env_.set(*c.variable, "");
    auto claude = host(hook_input(NEW_ID, "startup", c.agent_type));
    const auto run = claude->run();
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "");
    if (c.variable) env_.unset(*c.variable);
  }
}

// A `claude` that kiv runs itself (a psyche turn, the echo commune's model)
// is no user's session: it prints nothing, keeps the primer for the user,
// and adopts no perch.
TEST_F(PluginSessionStartTest, ARunOfOursIsNoUserSession) {
  env_.set("KIV_ECHO_COMMUNE", "1");
  // Removed first, so that its absence after the run proves that the hook wrote no environment
  // lines for such a session.
  fs::remove(env_file());
  auto claude = host(hook_input(NEW_ID, "startup"));
  // Parent and process are those of a perch the session would otherwise own, so the unchanged id
  // further down is the hook's decision and not a failed match.
  perch("lis", PerchState::Listener, PidValue::number(common::process::current_pid()), PRIOR_ID,
        claude->pid());
  const auto run = claude->run();
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
  EXPECT_FALSE(fs::exists(kiv::primer::primer_marker_path()));
  EXPECT_EQ(session_of("lis"), PRIOR_ID);
  EXPECT_FALSE(fs::exists(env_file()));

  env_.unset("KIV_ECHO_COMMUNE");
  // With the variable gone, the same home still has its primer to give, so the run before did not
  // use it up.
  EXPECT_NE(host(hook_input(STALE_ID, "startup"))->run().out.find("<nuq-primer>"),
            std::string::npos);
}

TEST_F(PluginSessionStartTest, InputWithoutUsableSessionIdWritesNoSessionLine) {
  const fs::path exe = testing_support::kiv_exe();
  // In the line feed row, the \n of the raw string is a JSON escape that turns into a real line
  // feed. Written out, such an id would put a second export of KIV into the file, so it is refused
  // as a whole and not shortened at the line feed.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"empty", ""},
      {"not json", "not json"},
      {"empty object", "{}"},
      {"empty id", R"({"session_id":""})"},
      {"line feed in id", R"({"session_id":"abc\nexport KIV=\"/tmp/evil\""})"},
      {"invalid UTF-8", "{\"session_id\":\"ab\xff\"}"},
  };
  for (const auto& [name, input] : cases) {
    SCOPED_TRACE(name);
    fs::remove(env_file());
    auto claude = host(input);
    perch("lis", PerchState::Listener, PidValue::number(common::process::current_pid()), PRIOR_ID,
          claude->pid());
    const auto run = claude->run();
    EXPECT_EQ(run.status, 0);
    // The two lines for the program do not depend on the input and are written in each of these
    // cases.
    EXPECT_EQ(read_file(env_file()), exe_lines_of(exe));
    EXPECT_EQ(session_of("lis"), PRIOR_ID);
  }
}

TEST_F(PluginSessionStartTest, OddCharactersRoundTripFromTheEnvFileIntoSettings) {
  // Holds the characters that keep a meaning inside double quotes in a shell: the quote, the
  // dollar sign, the backquote and the backslash. Unescaped, they would end the value early or
  // start an expansion when the file is sourced.
  const fs::path dir = root() / "we\"ird$dir`x\\y";
  fs::create_directories(dir);
  const fs::path exe = dir / "kiv";
  // The program is copied there and run from there, since the hook writes the path of the program
  // that is running.
  fs::copy_file(testing_support::kiv_exe(), exe);
  // Claude Code's settings, in its configuration directory.
  write_file(root() / "claude" / "settings.json", "{}");
  // The id does not have the UUID form but is accepted for the session line, with its quote
  // escaped. The form matters only where the id goes into an echo-commune message.
  auto claude = host(hook_input(R"(ab"c)", "resume"), {"plugin-session-start"}, exe);
  const auto run = claude->run();
  EXPECT_EQ(run.status, 0);
  const std::string escaped_exe = kiv::session_env::escape_value(exe.string());
  // Guards the test itself: if escaping changed nothing, the comparison below would prove nothing.
  EXPECT_NE(escaped_exe, exe.string());
  EXPECT_EQ(read_file(env_file()), "export KIV=\"" + escaped_exe + "\"\nexport LIVE=\"" +
                                       escaped_exe +
                                       " live\"\nexport KIV_SESSION_ID=\"ab\\\"c\"\n");
  const auto settings =
      nlohmann::ordered_json::parse(read_file(root() / "claude" / "settings.json"));
  // The settings hold the plain path. The shell escapes belong to the environment file alone, and
  // JSON's own are undone by the parse, so a value copied over in its escaped form would fail
  // here.
  EXPECT_EQ(settings.at("env").at("KIV"), exe.string());
  EXPECT_EQ(settings.at("env").at("LIVE"), exe.string() + " live");
  EXPECT_EQ(run.err, "[kiv] synced settings.json env: KIV=" + exe.string() +
                         " LIVE=" + exe.string() + " live\n");
}

}  // namespace
