/*
 * Runs the built kiv's `hook-prompt` command as a child process and checks what one user prompt
 * yields: exit status, output, error text and the state left on disk. Each test first lays out a
 * temporary home with a version sentinel and, where it needs them, a perch record and spooled
 * messages, then feeds the hook its JSON input. Output is compared through the JSON it carries,
 * while the spool and the sentinel show whether a message or version notice was used up or kept.
 * These tests expect the kiv they run to be version 1.10.20, so a build of another version fails
 * them.
 */
#include "kiv/hook_prompt.h"

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/home/kivery.h"
#include "common/home/perch.h"
#include "common/home/types.h"
#include "common/messaging/hook_output.h"
#include "common/messaging/spool.h"
#include "kiv/version_changelog.h"
#include "support/held_lock.h"
#include "support/hook_host.h"
#include "support/temp_home.h"

namespace fs = std::filesystem;
using common::types::InfoJson;
using common::types::PerchState;
using testing_support::HookHost;
using testing_support::read_file;
using testing_support::TempHomeTest;
using testing_support::write_file;

namespace {

constexpr const char* SESSION = "0b7c5f52-4a0e-4d35-9d0e-3b1f2f0c9a11";

std::string prompt_input(const std::string& session) {
  nlohmann::ordered_json in;
  in["session_id"] = session;
  in["transcript_path"] = "/home/u/.claude/projects/p/" + session + ".jsonl";
  in["cwd"] = "/home/u/p";
  in["hook_event_name"] = "UserPromptSubmit";
  in["prompt"] = "what changed?";
  return in.dump();
}

class HookPromptTest : public TempHomeTest {
 protected:
  HookPromptTest() {
    // Values set in the shell that runs the tests would otherwise reach the child and change what
    // it does; the echo-commune case below relies on that same path.
    env_.unset("KIV_SESSION_ID");
    env_.unset("KIV_ECHO_COMMUNE");
    env_.unset("NUQ_OVERRIDE_PKG_VERSION");
    env_.unset("CLAUDE_PLUGIN_ROOT");
  }

  static void make_perch(const std::string& id, const std::string& session) {
    // No pid is recorded, so a hook can tie this perch to its prompt only through the session id.
    const InfoJson info =
        InfoJson::create(id, "listen", 1, session, PerchState::Listener, std::nullopt, "/p");
    // A failed ASSERT leaves only this helper, not the calling test, which goes on with the
    // failure recorded.
    ASSERT_TRUE(common::kivery::write_info(id, info).ok());
    EXPECT_TRUE(common::kivery::write_ready_file(id).ok());
  }

  static std::size_t pending(const std::string& id) {
    // Peeking leaves the rows in place, so counting does not disturb a later prompt. A failed read
    // returns 0 but also records a failure, so it cannot pass for an empty spool.
    auto rows = common::spool::peek_all(id, common::kivery::kivery_dir());
    EXPECT_TRUE(rows.ok());
    return rows.ok() ? rows->size() : 0;
  }

  HookHost::Outcome prompt(const std::string& session) {
    HookHost claude({testing_support::kiv_exe().string(), "hook-prompt"}, prompt_input(session),
                    root());
    return claude.run();
  }

  // The additionalContext of one line of UserPromptSubmit output.
  static std::string context_of(const std::string& out) {
    EXPECT_TRUE(out.ends_with("\n"));
    const auto doc = nlohmann::ordered_json::parse(out);
    // Dumping the parsed document again and comparing bytes proves the output is one compact line
    // with nothing around it. The ordered JSON type matters here, since a sorting one could
    // reorder the keys and break the match.
    EXPECT_EQ(doc.dump() + "\n", out);
    const auto& specific = doc.at("hookSpecificOutput");
    EXPECT_EQ(specific.size(), 2u);
    EXPECT_EQ(specific.at("hookEventName"), "UserPromptSubmit");
    return specific.at("additionalContext").get<std::string>();
  }
};

TEST_F(HookPromptTest, AVersionChangeReachesTheAgentInTheSamePromptOnce) {
  make_perch("alice", SESSION);
  ASSERT_TRUE(kiv::version_changelog::write_sentinel("1.10.9").ok());

  const auto first = prompt(SESSION);
  EXPECT_EQ(first.status, 0);
  EXPECT_EQ(first.err, "");
  const std::string context = context_of(first.out);
  // The expected notice comes from the production builder and is then escaped, because it travels
  // inside the XML-like message element.
  const std::string notice = kiv::version_changelog::build_block_reason(
      "1.10.9", "1.10.20", std::nullopt, std::nullopt, 1, false);
  EXPECT_EQ(context, "<kiv_messages>\n<kiv_message from=\"version-change\" priority=\"high\">" +
                         common::hook_output::xml_escape(notice) +
                         "</kiv_message>\n</kiv_messages>\n\n" +
                         std::string(common::hook_output::HIGH_PRIORITY_BANNER));
  EXPECT_EQ(pending("alice"), 0u);
  EXPECT_EQ(read_file(kiv::version_changelog::sentinel_path()), R"({"version":"1.10.20"})");

  // The first prompt moved the sentinel to the running version, so the same prompt now finds no
  // change and stays silent.
  const auto second = prompt(SESSION);
  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(second.out, "");
  EXPECT_EQ(second.err, "");
}

// A sentinel lock that cannot be had (held by a hook that hangs, or made by
// another user while the home was open and held by them at will) costs a
// prompt no more than a short wait: the change is neither announced nor
// recorded, and a later prompt announces it once the lock is ours to take.
TEST_F(HookPromptTest, AHeldSentinelLockNeverHoldsThePromptAndTheNoticeComesLater) {
  const fs::path lock_path = kiv::version_changelog::sentinel_lock_path();
  for (const auto holder : testing_support::lock_holders()) {
    SCOPED_TRACE(testing_support::to_text(holder));
    // Each kind of holder starts from an empty home, so a sentinel already moved to 1.10.20 by the
    // previous round cannot hide the notice.
    fs::remove_all(home());
    make_perch("alice", SESSION);
    ASSERT_TRUE(kiv::version_changelog::write_sentinel("1.10.9").ok());
    // Taken after the sentinel is written, so that the test's own write does not meet the held
    // lock.
    testing_support::HeldLock held(lock_path, holder);
    const auto started = std::chrono::steady_clock::now();
    const auto run = prompt(SESSION);
    // Claude Code ends a prompt hook after 10 s (plugin/hooks/hooks.json).
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("[kiv] version notice: " + held.refusal()), std::string::npos)
        << run.err;
    // The old version must stay on record: had the refused prompt stored 1.10.20, the later prompt
    // would see no change and the notice would be lost.
    EXPECT_EQ(kiv::version_changelog::read_sentinel(), "1.10.9");
    EXPECT_EQ(pending("alice"), 0u);

    held.make_free();
    const auto later = prompt(SESSION);
    EXPECT_EQ(later.status, 0) << later.err;
    EXPECT_NE(context_of(later.out).find("from=\"version-change\""), std::string::npos);
    EXPECT_EQ(kiv::version_changelog::read_sentinel(), "1.10.20");
  }
}

TEST_F(HookPromptTest, ShowsPendingMessagesAsUserPromptSubmitContext) {
  make_perch("alice", SESSION);
  // The sentinel already matches the running version, which keeps a version notice out of the
  // exact text compared below.
  ASSERT_TRUE(kiv::version_changelog::write_sentinel("1.10.20").ok());
  ASSERT_TRUE(
      common::spool::spool_message("alice", "bob", "hi", common::kivery::kivery_dir()).ok());
  const auto run = prompt(SESSION);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(context_of(run.out),
            "<kiv_messages>\n<kiv_message from=\"bob\" priority=\"high\">hi</kiv_message>\n"
            "</kiv_messages>\n\n" +
                std::string(common::hook_output::HIGH_PRIORITY_BANNER));
  EXPECT_EQ(pending("alice"), 0u);
}

TEST_F(HookPromptTest, ASubagentsPromptLeavesTheMessagesAndTheNoticeToTheMainAgent) {
  make_perch("alice", SESSION);
  ASSERT_TRUE(kiv::version_changelog::write_sentinel("1.10.9").ok());
  ASSERT_TRUE(
      common::spool::spool_message("alice", "bob", "hi", common::kivery::kivery_dir()).ok());
  std::string input = prompt_input(SESSION);
  // Inserting before the last character puts the agent fields ahead of the closing brace, so the
  // input stays valid JSON.
  input.insert(input.size() - 1, R"(,"agent_id":"a1f3","agent_type":"Explore")");
  HookHost claude({testing_support::kiv_exe().string(), "hook-prompt"}, input, root());
  const auto run = claude.run();
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(pending("alice"), 1u);
  // The main agent's prompt gets both.
  const auto main_run = prompt(SESSION);
  EXPECT_NE(context_of(main_run.out).find(">hi</kiv_message>"), std::string::npos);
  EXPECT_NE(context_of(main_run.out).find("version-change"), std::string::npos);
  EXPECT_EQ(pending("alice"), 0u);
}

TEST_F(HookPromptTest, AnotherSessionsIdShowsThisProcesssPerchAndChangesNoRecord) {
  constexpr const char* OTHER = "bbbbbbbb-bbbb-4bbb-8bbb-bbbbbbbbbbbb";
  ASSERT_TRUE(kiv::version_changelog::write_sentinel("1.10.20").ok());
  // The host is created before the perch because its pid goes into the record. With a different
  // session id in the input, that pid is what links the prompt to the perch.
  HookHost claude({testing_support::kiv_exe().string(), "hook-prompt"}, prompt_input(OTHER),
                  root());
  InfoJson info =
      InfoJson::create("alice", "listen", 1, SESSION, PerchState::Listener, claude.pid(), "/p");
  ASSERT_TRUE(common::kivery::write_info("alice", info).ok());
  write_file(common::kivery::ready_file("alice"), "");
  ASSERT_TRUE(
      common::spool::spool_message("alice", "bob", "hi", common::kivery::kivery_dir()).ok());

  const auto run = claude.run();
  EXPECT_EQ(run.status, 0);
  EXPECT_NE(context_of(run.out).find(">hi</kiv_message>"), std::string::npos);
  // Only the session start moves a perch to a new session.
  EXPECT_EQ(common::kivery::read_info("alice")->session_id, SESSION);
}

TEST_F(HookPromptTest, SilentWithoutAPerchOrForAnEchoCommuneChild) {
  struct Case {
    std::string name;
    bool perch;
    std::optional<std::string> echo_commune;
  };
  // The variable set for a case is not unset inside the loop, so a case without it must come
  // before the one that sets it.
  const std::vector<Case> cases = {
      {"no perch", false, std::nullopt},
      {"echo-commune child", true, "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home());
    if (c.echo_commune) env_.set("KIV_ECHO_COMMUNE", *c.echo_commune);
    if (c.perch) {
      make_perch("alice", SESSION);
      ASSERT_TRUE(
          common::spool::spool_message("alice", "bob", "hi", common::kivery::kivery_dir()).ok());
    }
    // An outdated version gives the hook something to announce, so silence here means the notice
    // was held back.
    ASSERT_TRUE(kiv::version_changelog::write_sentinel("1.10.9").ok());
    const auto run = prompt(SESSION);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
    // Nothing announced and nothing taken from the spool.
    EXPECT_EQ(kiv::version_changelog::read_sentinel(), "1.10.9");
    if (c.perch) {
      EXPECT_EQ(pending("alice"), 1u);
    }
  }
}

}  // namespace
