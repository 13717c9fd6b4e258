// The echo-commune brief and dispatch, and whole runs against a transcript
// fixture under a temporary CLAUDE_CONFIG_DIR with the stand-in `claude` as
// the model.
#include "kiv/echo_commune.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "common/home/kivery.h"
#include "common/home/perch.h"
#include "common/home/types.h"
#include "common/messaging/spool.h"
#include "common/project/agent_ids.h"
#include "common/text/time.h"
#include "common/wrapper_shared/wrapper_log.h"
#include "support/fake_claude.h"
#include "support/temp_home.h"

namespace fs = std::filesystem;
using namespace kiv::echo_commune;
using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::FakeClaude;
using testing_support::read_file;
using testing_support::write_file;

namespace {

// The session id has two uses here that must agree: the run gets it as session_uuid, and the
// transcript fixture is named after it with ".jsonl" added.
constexpr const char* kSession = "0a1b2c3d-1111-4222-8333-444455556666";

// Every optional field is set, so all five stamp attributes must show up in a dispatched body. The
// fields are positional: machine, project, branch, head sha, head subject.
const common::git::Stamp kFullStamp{"m", "agent_project", "main", "abc", "s"};

TEST(EchoCommuneEnvelope, Composition) {
  // Comparing the whole string pins the attribute order as well as the values, so moving one
  // attribute fails here even if nothing is lost.
  EXPECT_EQ(
      compose_echo_commune("foo-psyche", "2026-05-14T12:00:00+00:00",
                           {"m", "p", "main", "abc", "s"}, "Brief", "hello"),
      R"(<EVENT type="echo_commune" from="foo-psyche" timestamp="2026-05-14T12:00:00+00:00" machine="m" project="p" branch="main" head_sha="abc" head_subject="s" note="Brief">hello</EVENT>)");

  // A field that is nullopt must drop its attribute altogether rather than write an empty one.
  const common::git::Stamp outside{"m", "p", std::nullopt, std::nullopt, std::nullopt};
  const std::string quoted = compose_echo_commune("f", "t", outside, "a\"b", "body");
  EXPECT_NE(quoted.find("note=\"a&quot;b\""), std::string::npos);
  // The first '>' ends the opening tag, since neither the stamp nor the note contains one.
  // Everything after it is the body and the closing tag.
  EXPECT_EQ(quoted.substr(quoted.find('>') + 1), "body</EVENT>");
  EXPECT_NE(quoted.find(" machine=\"m\" project=\"p\" note="), std::string::npos);
  for (const char* absent : {" branch=", " head_sha=", " head_subject="}) {
    EXPECT_EQ(quoted.find(absent), std::string::npos) << absent;
  }

  // The body carries its own closing tag to show that it cannot end the envelope early. Markup
  // characters become entities and the line feed becomes <br>.
  const std::string escaped = compose_echo_commune("f", "t", outside, "n", "a&b<c>d\"e\nf</EVENT>");
  for (const char* part : {"a&amp;b", "&lt;c&gt;", "&quot;", "<br>", "&lt;/EVENT&gt;"}) {
    EXPECT_NE(escaped.find(part), std::string::npos) << part;
  }
  // find returns the first match and "</EVENT>" has 8 characters, so a match at size - 8 means the
  // only literal closing tag is the real one at the end.
  EXPECT_EQ(escaped.find("</EVENT>"), escaped.size() - 8);

  std::string lower = compose_echo_commune(
      "f", "t", {"m", "agent_project", std::nullopt, std::nullopt, std::nullopt}, "n", "b");
  EXPECT_NE(lower.find(" project=\"agent_project\""), std::string::npos);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_NE(lower.find("echo_commune"), std::string::npos);
  // The size is in bytes, not characters: the note has 31 characters, but its dash takes three
  // bytes in UTF-8, which gives 33.
  EXPECT_EQ(ECHO_COMMUNE_NOTE.size(), 33u);
}

// One call of a dispatch callback. `to` tells which of the two callbacks fired, and `sender` stays
// empty for the psyche because that callback is given none.
struct Delivery {
  std::string to;
  std::string target;
  std::string sender;
  std::string body;
};

// Both callbacks append to the same vector, so a test can check the order across the two
// recipients and not just within each.
std::vector<Delivery> dispatch(const std::vector<std::string>& briefs, bool forward) {
  std::vector<Delivery> got;
  dispatch_commune_markers(
      "agent", "agent-psyche", briefs, "2026-05-14T12:00:00+00:00", kFullStamp, forward,
      [&](const std::string& target, const std::string& body) {
        got.push_back({"psyche", target, "", body});
      },
      [&](const std::string& target, const std::string& sender, const std::string& body) {
        got.push_back({"self", target, sender, body});
      });
  return got;
}

TEST(EchoCommuneDispatch, OrderTargetsAndSkippedBriefs) {
  const auto one = dispatch({"hello"}, false);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].to, "psyche");
  EXPECT_EQ(one[0].target, "agent-psyche");
  for (const char* part : {"<EVENT type=\"echo_commune\" from=\"agent-psyche\"",
                           "note=\"Echo commune brief — auto-fired\"", ">hello</EVENT>",
                           " machine=\"m\"", " project=\"agent_project\"", " branch=\"main\"",
                           " head_sha=\"abc\"", " head_subject=\"s\""}) {
    EXPECT_NE(one[0].body.find(part), std::string::npos) << part;
  }
  EXPECT_EQ(one[0].body.find("ECHO_COMMUNE ("), std::string::npos);

  const auto forwarded = dispatch({"hello"}, true);
  ASSERT_EQ(forwarded.size(), 2u);
  EXPECT_EQ(forwarded[1].to, "self");
  EXPECT_EQ(forwarded[1].target, "agent");
  EXPECT_EQ(forwarded[1].sender, "agent-psyche");
  // The Self gets the very text the psyche got. Only the target and the sender beside it differ.
  EXPECT_EQ(forwarded[0].body, forwarded[1].body);

  // The empty brief in the middle is skipped for both recipients, so three briefs give four
  // deliveries. They go brief by brief, psyche before Self, not all to one and then all to the
  // other.
  const auto two = dispatch({"first", "", "second"}, true);
  ASSERT_EQ(two.size(), 4u);
  EXPECT_EQ(two[0].to + two[1].to + two[2].to + two[3].to, "psycheselfpsycheself");
  EXPECT_NE(two[2].body.find(">second</EVENT>"), std::string::npos);

  EXPECT_TRUE(dispatch({""}, true).empty());
  EXPECT_EQ(dispatch({"  "}, false).size(), 1u);  // blanks are a brief
}

TEST(EchoCommuneBriefs, FromTheAnswer) {
  using V = std::vector<std::string>;
  // Text between the blocks is dropped, and so are the line feeds just inside the tags: "\none\n"
  // comes out as "one".
  EXPECT_EQ(briefs_from_answer("[BRIEF]\none\n[/BRIEF]\nnoise\n[BRIEF]two[/BRIEF]"),
            (V{"one", "two"}));
  // Without a BRIEF block the whole answer, trimmed, is the single brief. Another tag, as in the
  // next check, is ordinary text and stays in it.
  EXPECT_EQ(briefs_from_answer("  just prose  \n"), (V{"just prose"}));
  EXPECT_EQ(briefs_from_answer("[NOTE]x[/NOTE]"), (V{"[NOTE]x[/NOTE]"}));
  EXPECT_EQ(briefs_from_answer(" \n"), V{});
  // An empty block still counts as a block, so there is no fallback to the raw answer. It yields
  // an empty brief, which the dispatch then skips.
  EXPECT_EQ(briefs_from_answer("[BRIEF][/BRIEF]"), (V{""}));
}

TEST(EchoCommuneCommand, HaikuCommand) {
  const auto child = build_haiku_command("/D", "/D", "/T");
  EXPECT_EQ(child.program, fs::path("claude"));
  EXPECT_EQ(child.cwd, fs::path("/D"));
  EXPECT_EQ(child.set_env, (common::spawn::EnvList{{"CLAUDE_CODE_DISABLE_CLAUDE_MDS", "1"},
                                                   {"KIV_ECHO_COMMUNE", "1"}}));
  // The child must not inherit the session id of the process that starts it. The whole-run test
  // sets an outer value to check this.
  EXPECT_EQ(child.unset_env, (std::vector<std::string>{"KIV_SESSION_ID"}));
  // The order matters beyond this test: the whole-run test picks the two --add-dir values by index
  // 12 and 14 and the last argument by 16. The allowed tools are one argument with spaces inside,
  // not several.
  const std::vector<std::string> want = {
      "-p",
      "--model",
      "haiku",
      "--effort",
      "low",
      "--output-format",
      "json",
      "--no-session-persistence",
      "--disable-slash-commands",
      "--allowed-tools",
      "Read Grep Glob Bash(git log:*) Bash(git diff:*) Bash(git status)",
      "--add-dir",
      "/D",
      "--add-dir",
      "/T",
      "--setting-sources",
      "user"};
  EXPECT_EQ(child.args, want);
}

// Whole runs.
class EchoCommuneRunTest : public testing_support::TempHomeTest {
 protected:
  // 2026-01-01T00:00:00Z, which the runs see as the current time. The cursor starts one hour
  // earlier, so a fixture line counts as new when its stamp is later than that.
  static constexpr std::int64_t kNow = 1767225600;
  static constexpr std::int64_t kCursor = kNow - 3600;

  // Sets up a live agent "t" whose info record points at project_. The base class is built first,
  // so root() is already usable when fake_ is initialised from it.
  EchoCommuneRunTest() : fake_(root()) {
    env_.set("KIV_SESSION_ID", "outer-session");
    project_ = root() / "proj";
    fs::create_directories(project_);
    auto info = common::types::InfoJson::create(
        "t", "live", 1, kSession, common::types::PerchState::Live, std::nullopt, project_.string());
    EXPECT_TRUE(common::kivery::write_info("t", info).ok());
    common::kivery::write_last_commune_epoch("t", kCursor);
    // This has to be the directory the run works out for itself from the agent's project path.
    // With any other one the run would find no transcript.
    transcript_dir_ =
        root() / "claude" / "projects" / common::kivery::encode_project_path(project_);
    // A fixed clock makes the excerpt's name, the envelope's timestamp and the new cursor
    // predictable.
    settings_.wall_now = [] { return kNow; };
    settings_.haiku_limit = 20s;
    args_.session_uuid = kSession;
    args_.self_id = "t";
    args_.psyche_id = "t-psyche";
  }

  // Writes one user line per text, stamped one second apart from first_epoch on. The file is
  // written whole, so a later call replaces the lines of an earlier one.
  void transcript(const std::vector<std::string>& texts, std::int64_t first_epoch) {
    std::string lines;
    std::int64_t epoch = first_epoch;
    for (const auto& text : texts) {
      const std::time_t t = static_cast<std::time_t>(epoch++);
      char ts[32];
      std::strftime(ts, sizeof ts, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&t));
      lines +=
          json{{"type", "user"}, {"timestamp", ts}, {"message", {{"content", text}}}}.dump() + "\n";
    }
    write_file(transcript_dir_ / (std::string(kSession) + ".jsonl"), lines);
  }

  // Peeking leaves the rows in the spool, so a test can look again after a second run and compare
  // the counts. A spool that cannot be read counts as empty.
  std::vector<common::spool::SpoolRow> spooled(const std::string& id) {
    auto rows = common::spool::peek_all(id, common::kivery::kivery_dir());
    return rows.ok() ? *rows : std::vector<common::spool::SpoolRow>{};
  }

  // The raw text of the cursor file, compared with std::to_string, so even a trailing line feed
  // would fail a check.
  std::string cursor() { return read_file(common::kivery::last_commune_epoch_path("t")); }

  // The log's lines without their leading "[HH:MM:SS] ", which depends on the time of the test and
  // would defeat exact comparison.
  std::vector<std::string> echo_log() {
    std::vector<std::string> lines;
    std::ifstream in(common::wrapper_log::wrapper_log_path("t"));
    for (std::string line; std::getline(in, line);) {
      lines.push_back(std::regex_replace(line, std::regex(R"(^\[\d\d:\d\d:\d\d\] )"), ""));
    }
    return lines;
  }

  // The excerpt files still on disk; rfind at position 0 tests for the prefix. The iterator throws
  // if the psyche directory does not exist, so call this after a run or a set-up that made it.
  std::vector<fs::path> excerpts() {
    std::vector<fs::path> found;
    for (const auto& e : fs::directory_iterator(common::kivery::psyche_dir())) {
      if (e.path().filename().string().rfind("echo-input-", 0) == 0) found.push_back(e.path());
    }
    return found;
  }

  // GoogleTest allows one stderr capture at a time, so each capture is closed before the next run.
  // stderr_ holds only the latest run's output.
  int run() {
    testing::internal::CaptureStderr();
    const int status = run_echo_commune(args_, settings_);
    stderr_ = testing::internal::GetCapturedStderr();
    return status;
  }

  FakeClaude fake_;
  fs::path project_;
  fs::path transcript_dir_;
  RunSettings settings_;
  EchoCommuneArgs args_;
  std::string stderr_;
};

TEST_F(EchoCommuneRunTest, BriefsReachThePsycheAndTheSelf) {
  transcript({"old line"}, kCursor - 10);
  transcript({"worked on the parser", "fixed the build"}, kCursor + 1);
  // The key 1 is the number of the model call this answer is for. Two blocks in one answer must
  // become two separate envelopes for each recipient.
  fake_.queue(1, {{"stdout", FakeClaude::json_result("[BRIEF]\nParser work.\n[/BRIEF]\n"
                                                     "[BRIEF]Build fixed.[/BRIEF]")}});
  args_.force = true;
  args_.forward_to_self = true;
  EXPECT_EQ(run(), 0) << stderr_;

  // The model's run.
  ASSERT_EQ(fake_.call_count(), 1);
  const auto call = fake_.call(1);
  const auto args = call.args();
  ASSERT_EQ(args.size(), 17u);
  EXPECT_EQ(args[12], common::kivery::psyche_dir().string());
  EXPECT_EQ(args[14], transcript_dir_.string());
  EXPECT_EQ(args[16], "user");  // --setting-sources: the user's own settings only
  EXPECT_EQ(call.env_value("CLAUDE_CODE_DISABLE_CLAUDE_MDS"), "1");
  // A process sees its working directory with links resolved, so the expected path has to be made
  // canonical before comparing.
  EXPECT_EQ(fs::path(call.cwd), fs::canonical(common::kivery::psyche_dir()));
  EXPECT_EQ(call.env_value("KIV_ECHO_COMMUNE"), "1");
  EXPECT_FALSE(call.env_value("KIV_SESSION_ID").has_value());
  EXPECT_NE(call.stdin_text.value_or("").find("echo-input-1767225600.jsonl"), std::string::npos);
  EXPECT_TRUE(excerpts().empty());  // removed after the run

  // The briefs: psyche (anonymous), Self (from the psyche), in order.
  const auto psyche = spooled("t-psyche");
  const auto self = spooled("t");
  ASSERT_EQ(psyche.size(), 2u);
  ASSERT_EQ(self.size(), 2u);
  EXPECT_EQ(psyche[0].from_id, "");
  EXPECT_EQ(self[0].from_id, "t-psyche");
  EXPECT_EQ(psyche[0].body, self[0].body);
  EXPECT_NE(psyche[0].body.find(">Parser work.</EVENT>"), std::string::npos);
  EXPECT_NE(psyche[1].body.find(">Build fixed.</EVENT>"), std::string::npos);
  EXPECT_NE(psyche[0].body.find(" project=\"proj\""), std::string::npos);
  EXPECT_NE(psyche[0].body.find("timestamp=\"" + common::time::format_rfc3339_local(kNow) + "\""),
            std::string::npos);

  // The cursor moves to the run's own time, not to the stamp of the last line briefed, which is
  // kCursor + 2.
  EXPECT_EQ(cursor(), std::to_string(kNow));
  const auto ids = common::agent_ids::read_from(project_ / ".claude" / "LIVE_AGENT_IDS.json");
  ASSERT_EQ(ids.ids.size(), 1u);
  EXPECT_EQ(ids.ids[0].id, "t");
  EXPECT_EQ(ids.last_used, "");
  const auto lines = echo_log();
  // The excerpt's byte count equals the transcript's size because both lines are newer than the
  // cursor and each already ends in a line feed.
  EXPECT_NE(
      std::find(lines.begin(), lines.end(),
                "[ECHO-COMMUNE] excerpt ok bytes=" +
                    std::to_string(
                        read_file(transcript_dir_ / (std::string(kSession) + ".jsonl")).size()) +
                    " lines=2 unreadable=0 cursor=" + std::to_string(kCursor)),
      lines.end());

  // A second run finds nothing new: no model, no brief.
  EXPECT_EQ(run(), 0);
  // The cursor is now kNow and the lines are an hour older, so the excerpt is empty. That is a
  // success, status 0, and the model is not called again.
  EXPECT_EQ(fake_.call_count(), 1);
  EXPECT_EQ(spooled("t-psyche").size(), 2u);
  EXPECT_EQ(echo_log().back(), "[ECHO-COMMUNE] no new lines; no model run");
}

TEST_F(EchoCommuneRunTest, ModelFailuresDeliverNothing) {
  transcript({"something new"}, kCursor + 5);
  struct Case {
    json answer;
    std::string line;
  };
  // Four ways to get no brief: a failing exit status, an error reported inside well-formed JSON, a
  // blank result, and no answer at all. The first two share one log line.
  const std::vector<Case> cases = {
      {{{"stdout", "boom"}, {"exit", 1}}, "[ECHO-COMMUNE] model run failed; no brief"},
      {{{"stdout", R"({"type":"result","is_error":true,"result":"API error"})"}},
       "[ECHO-COMMUNE] model run failed; no brief"},
      {{{"stdout", FakeClaude::json_result("  ")}},
       "[ECHO-COMMUNE] the model's answer held no brief; cursor kept for the next run"},
      {{{"hang", true}},
       "[ECHO-COMMUNE] model gave no answer within 1s; its process group was killed"},
  };
  // The hanging case waits out this limit in full, and the limit also appears in its expected log
  // line.
  settings_.haiku_limit = 1s;
  // Counts the model calls across the loop. It goes up before each queue call, so every answer is
  // meant for exactly the next run; the retry below is call 5.
  int n = 0;
  for (const auto& c : cases) {
    fake_.queue(++n, c.answer);
    EXPECT_EQ(run(), 1) << c.answer.dump();
    EXPECT_TRUE(spooled("t-psyche").empty());
    // A failed run must leave the cursor where it was. Moving it would put these lines behind it,
    // and the retry below would find nothing to brief.
    EXPECT_EQ(cursor(), std::to_string(kCursor));
    const auto lines = echo_log();
    EXPECT_NE(std::find(lines.begin(), lines.end(), c.line), lines.end()) << c.line;
    EXPECT_FALSE(stderr_.empty());
    EXPECT_TRUE(excerpts().empty());
  }
  // The retry once the model answers briefs the same window.
  fake_.queue(++n, {{"stdout", FakeClaude::json_result("[BRIEF]late[/BRIEF]")}});
  EXPECT_EQ(run(), 0);
  ASSERT_EQ(spooled("t-psyche").size(), 1u);
  EXPECT_TRUE(spooled("t").empty());  // not forwarded
  EXPECT_EQ(cursor(), std::to_string(kNow));
}

TEST_F(EchoCommuneRunTest, MissingTranscriptKeepsTheCursorAndRunsNoModel) {
  // No transcript has been written, so the run stops before the model. This is a failure with
  // status 1, unlike a transcript that merely has no new lines.
  EXPECT_EQ(run(), 1);
  EXPECT_EQ(fake_.call_count(), 0);
  EXPECT_EQ(cursor(), std::to_string(kCursor));
  EXPECT_TRUE(excerpts().empty());
  const auto lines = echo_log();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "[ECHO-COMMUNE] excerpt missing bytes=0 lines=0 unreadable=0 cursor=" +
                          std::to_string(kCursor)),
            lines.end());
}

TEST_F(EchoCommuneRunTest, AnExcerptNameTakenInTheSameSecondIsNeverShared) {
  transcript({"new"}, kCursor + 1);
  const fs::path taken = common::kivery::echo_input_path(kNow);
  // Takes the name this run would choose first. The run must move on to the next second,
  // 1767225601, and leave this file's content alone.
  write_file(taken, "another run's excerpt");
  fake_.queue(1, {{"stdout", FakeClaude::json_result("[BRIEF]b[/BRIEF]")}});
  EXPECT_EQ(run(), 0);
  EXPECT_NE(fake_.call(1).stdin_text.value_or("").find("echo-input-1767225601.jsonl"),
            std::string::npos);
  EXPECT_EQ(read_file(taken), "another run's excerpt");
}

TEST_F(EchoCommuneRunTest, IdsAreCheckedBeforeAnythingIsBuiltFromThem) {
  transcript({"new"}, kCursor + 1);
  // Each row spoils one of the three ids and keeps the other two good, so each check is shown to
  // work by itself. The transcript is valid and has a new line, so it cannot be the cause of the
  // failure.
  for (const auto& [uuid, self, psyche] :
       std::vector<std::tuple<std::string, std::string, std::string>>{
           {"../../etc/passwd", "t", "t-psyche"},
           {kSession, "../t", "t-psyche"},
           {kSession, "t", "t/psyche"}}) {
    args_.session_uuid = uuid;
    args_.self_id = self;
    args_.psyche_id = psyche;
    EXPECT_EQ(run(), 1) << uuid << " " << self << " " << psyche;
    EXPECT_FALSE(stderr_.empty());
  }
  EXPECT_EQ(fake_.call_count(), 0);
  EXPECT_EQ(cursor(), std::to_string(kCursor));
}

TEST_F(EchoCommuneRunTest, AdvancingNeverMovesTheCursorBack) {
  // The Self communed after this run's excerpt was taken: its cursor is
  // later than the run's epoch and stays.
  common::kivery::write_last_commune_epoch("t", kNow + 500);
  // The line has to be later than the moved cursor, kNow + 500, or the run would end without a
  // brief and the check on the cursor would prove nothing.
  transcript({"newer"}, kNow + 1000);
  fake_.queue(1, {{"stdout", FakeClaude::json_result("[BRIEF]c[/BRIEF]")}});
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(spooled("t-psyche").size(), 1u);
  EXPECT_EQ(cursor(), std::to_string(kNow + 500));
}

}  // namespace
