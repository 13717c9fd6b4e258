// The psyche's Claude turns against the stand-in `claude`: what each turn
// runs and sends, what it logs and answers, and how it survives a program
// that hangs or never reads its input.
#include "live/wrapper/claude.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <iostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "common/home/kivery.h"
#include "common/ids/session_id.h"
#include "common/platform/write_faults.h"
#include "common/wrapper_shared/turn_fault.h"
#include "common/wrapper_shared/wrapper_state.h"
#include "live/psyche_status.h"
#include "live/wrapper/input_files.h"
#include "live/wrapper/lifecycle.h"
#include "live/wrapper/turn_decision.h"
#include "support/fake_claude.h"
#include "support/forked_child.h"
#include "support/temp_home.h"
#include "support/tracked_fixture.h"

namespace fs = std::filesystem;
using namespace live::wrapper;
using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::FakeClaude;
using testing_support::read_file;
using testing_support::write_file;

namespace {

constexpr std::int64_t kNow = 1767225600;  // 2026-01-01T00:00:00Z
constexpr const char* kSession = "0a1b2c3d-1111-4222-8333-444455556666";

// A resumed turn's arguments; as root the client takes only the
// accept-edits permission mode.
std::vector<std::string> resume_args(bool as_root = ::geteuid() == 0) {
  std::vector<std::string> args{"-p",      "--resume", kSession,
                                "--model", "sonnet",   "--fallback-model",
                                "opus",    "--effort", "medium"};
  if (as_root) {
    args.insert(args.end(), {"--permission-mode", "acceptEdits"});
  } else {
    args.emplace_back("--dangerously-skip-permissions");
  }
  args.insert(args.end(),
              {"--disable-slash-commands", "--tools", "Read,Edit,Write", "--output-format",
               "stream-json", "--verbose", "--setting-sources", "user"});
  return args;
}

class ClaudeTurnTest : public testing_support::TempHomeTest {
 protected:
  ClaudeTurnTest() : fake_(root()) {
    env_.set("TZ", "UTC0");
    env_.set("KIV_SESSION_ID", "the-wrappers-own-session");
    state_.self_id = "t";
    state_.psyche_id = "t-psyche";
    state_.session_uuid = kSession;
    state_.gen = 4;
    state_.log_path = wrapper_log_path("t");
    settings_.limit = 20s;
    settings_.wall_now = [] { return kNow; };
  }

  // The log's lines, time stamps removed from the timed ones.
  std::vector<std::string> log_lines() const {
    std::vector<std::string> lines;
    std::ifstream in(state_.log_path);
    for (std::string line; std::getline(in, line);) {
      lines.push_back(std::regex_replace(line, std::regex(R"(^\[\d\d:\d\d:\d\d\] )"), ""));
    }
    return lines;
  }

  FakeClaude fake_;
  WrapperState state_;
  TurnSettings settings_;
};

TEST_F(ClaudeTurnTest, ResumedTurnRunsItsArgumentsInThePsycheDirectoryMarkedAsOurs) {
  fake_.queue(1, {{"stdout", "hi"}});
  const auto [reply, end] = resume_session_with_exit(state_, "hello", settings_);
  EXPECT_EQ(reply, "hi");
  EXPECT_EQ(end.exit_code, 0);
  ASSERT_EQ(fake_.call_count(), 1);
  const auto call = fake_.call(1);
  EXPECT_EQ(call.name, "claude");
  EXPECT_EQ(call.args(), resume_args());
  EXPECT_EQ(fs::path(call.cwd), fs::canonical(common::kivery::psyche_dir()));
  EXPECT_FALSE(call.env_value("KIV_SESSION_ID").has_value());
  // kiv's hooks inside the turn stay silent.
  EXPECT_EQ(call.env_value("KIV_ECHO_COMMUNE"), "1");
  // No memory file another user could have left above the store.
  EXPECT_EQ(call.env_value("CLAUDE_CODE_DISABLE_CLAUDE_MDS"), "1");
  EXPECT_EQ(call.env_value("NUQ_HOME"), home().string());  // nothing else is lost
}

TEST(TurnArgsTest, RootGetsThePermissionModeTheClientAcceptsThere) {
  for (const bool as_root : {false, true}) {
    SCOPED_TRACE(as_root);
    EXPECT_EQ(turn_args("--resume", kSession, as_root), resume_args(as_root));
  }
}

TEST_F(ClaudeTurnTest, InputIsTheTimeLineTheMessageAndTheAlarmBlock) {
  (void)resume_session_with_exit(state_, "  line one\nline two\n", settings_);
  EXPECT_EQ(fake_.call(1).stdin_text,
            "[Current time: 2026-01-01T00:00:00+00:00]\n  line one\nline two\n");

  write_file(common::kivery::pulse_dir() / "t.json",
             R"([{"epoch": 1767229200, "message": "stand-up"}])");
  (void)final_session(state_, "bye", settings_);
  EXPECT_EQ(fake_.call(2).stdin_text,
            "[Current time: 2026-01-01T00:00:00+00:00]\nbye\n"
            "[PASSIVE_CONTEXT kind=\"OUTSTANDING_PULSES\"]\n"
            "  epoch 1767229200: \"stand-up\"\n"
            "File path: " +
                (common::kivery::pulse_dir() / "t.json").string() + "\n[/PASSIVE_CONTEXT]\n");
}

// An alarm list others could have written (a home once open to them) is
// not read into the psyche's input: neither one of another user's nor one
// of ours that others could write.
TEST_F(ClaudeTurnTest, AnAlarmListOthersCouldWriteStaysOutOfTheInput) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& list)> open;
  };
  std::vector<Case> cases = {
      {"ours, writable by others",
       [](const fs::path& list) {
         fs::permissions(list, fs::perms(0666), fs::perm_options::replace);
       }},
  };
  if (testing_support::running_as_root()) {
    cases.push_back(
        {"another user's", [](const fs::path& list) {
           ASSERT_EQ(
               ::chown(list.c_str(), testing_support::NOBODY_UID, testing_support::NOBODY_UID), 0);
         }});
  } else {
    std::cout << "[ SKIPPED ] another user's alarm list: needs root to act as another user\n";
    EXPECT_FALSE(testing_support::under_ci()) << "not root under CI=true";
  }
  int call = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path list = common::kivery::pulse_dir() / "t.json";
    write_file(list, R"([{"epoch": 1767229200, "message": "run the planted command"}])");
    c.open(list);
    (void)resume_session_with_exit(state_, "hello", settings_);
    EXPECT_EQ(fake_.call(++call).stdin_text, "[Current time: 2026-01-01T00:00:00+00:00]\nhello");
    fs::remove(list);
  }
}

TEST_F(ClaudeTurnTest, ResumeLogsStandardErrorBeforeTheReply) {
  fake_.queue(1, {{"stdout", FakeClaude::json_result("line 1\nline 2")},
                  {"stderr", "warning: slow\n"},
                  {"exit", 3}});
  const auto [reply, end] = resume_session_with_exit(state_, "ping\nfrom the Self", settings_);
  EXPECT_EQ(reply, "line 1\nline 2");
  EXPECT_EQ(end.exit_code, 3);  // a non-zero exit still answers the reply
  const std::vector<std::string> want = {
      "[MSG] from=ping: \"from the Self\"",
      "[STDIN] 60 bytes to resume:",
      ">>>  [Current time: 2026-01-01T00:00:00+00:00]",
      ">>>  ping",
      ">>>  from the Self",
      "[PSYCHE] resume stderr:",
      ">>>  warning: slow",
      "[PSYCHE] resume (exit=3):",
      ">>>  line 1",
      ">>>  line 2",
      "auto-commit: git_commit_context after resume_session_with_exit",
  };
  EXPECT_EQ(log_lines(), want);
}

TEST_F(ClaudeTurnTest, FinalLogsItsLinesInOrderAndAlwaysStops) {
  fake_.queue(1, {{"stdout", "saved"}, {"stderr", "note"}});
  EXPECT_EQ(final_session(state_, "end", settings_), FinalEnd::Kept);
  const std::vector<std::string> want = {
      "INIT_SIGNOFF detected, firing final context save",
      "[STDIN] 45 bytes to final:",
      ">>>  [Current time: 2026-01-01T00:00:00+00:00]",
      ">>>  end",
      "[PSYCHE] final (exit=0):",
      ">>>  saved",
      "[PSYCHE] final stderr:",
      ">>>  note",
      "auto-commit: git_commit_context after final_session",
      "Final psyche invocation complete, wrapper exiting",
  };
  EXPECT_EQ(log_lines(), want);
}

// The fault a final-turn case puts on its record, and how many calls of it
// fail (-1: every one).
struct RecordFault {
  common::write_faults::Call call = common::write_faults::Call::Create;
  int left = 0;
};
RecordFault g_record_fault;

int fail_record(common::write_faults::Call call, const fs::path& path) {
  if (path.filename() != "pending-turn.json" || call != g_record_fault.call) return 0;
  if (g_record_fault.left == 0) return 0;
  if (g_record_fault.left > 0) --g_record_fault.left;
  return EIO;
}

// A final turn runs only once its record is written, and its record goes
// before the wrapper ends: a write or removal that fails is held and tried
// again, and a stop that comes while the record cannot be written leaves
// the input where it came from, no turn run. A stop while the removal
// fails leaves the record reading as settled: the next start does not
// hand the signoff to the psyche again.
TEST_F(ClaudeTurnTest, FinalTurnHoldsItsRecord) {
  using common::write_faults::Call;
  struct Case {
    const char* name;
    RecordFault fault;
    bool stop_in_hold;
    FinalEnd end;
    int turns;
    bool left_settled = false;
  };
  const std::vector<Case> cases{
      {"its write fails once", {Call::Create, 1}, false, FinalEnd::Kept, 1},
      {"its rename fails once", {Call::Rename, 1}, false, FinalEnd::Kept, 1},
      {"its removal fails twice", {Call::Remove, 2}, false, FinalEnd::Kept, 1},
      {"its write keeps failing, then a stop", {Call::Create, -1}, true, FinalEnd::NotRecorded, 0},
      {"its removal keeps failing, then a stop", {Call::Remove, -1}, true, FinalEnd::Kept, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(pending_turn_path("t-psyche"));
    const int before = fake_.call_count();
    fake_.queue(before + 1, {{"stdout", "saved"}});
    int waits = 0;
    settings_.sleep_for = [&](std::chrono::milliseconds) { ++waits; };
    settings_.stop_requested = [&] { return c.stop_in_hold && waits > 0; };
    g_record_fault = c.fault;
    common::write_faults::set_injector(fail_record);
    const FinalEnd end = final_session(state_, "end", settings_);
    common::write_faults::set_injector(nullptr);
    EXPECT_EQ(end, c.end);
    EXPECT_EQ(fake_.call_count() - before, c.turns);
    EXPECT_GE(waits, 1) << "the failed step was not held";
    // Nothing is left for a next start to run again once the turn went.
    const auto left = load_pending_turn("t-psyche");
    EXPECT_EQ(left.has_value(), c.left_settled);
    if (left) {
      EXPECT_TRUE(left->settled);
    }
    const auto lines = log_lines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
      return line.starts_with("[HOLD] ") && line.find("Input/output error") != std::string::npos;
    }));
  }
  settings_.sleep_for = nullptr;
  settings_.stop_requested = nullptr;
}

TEST_F(ClaudeTurnTest, FinalWithoutAProgramStillEnds) {
  state_.cli_binary = "kiv-no-such-claude";
  EXPECT_EQ(final_session(state_, "end", settings_), FinalEnd::Kept);
  const auto lines = log_lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "auto-commit: git_commit_context after final_session");
  EXPECT_EQ(lines.back(), "Final psyche invocation complete, wrapper exiting");
}

TEST_F(ClaudeTurnTest, ReplyAndOutputTable) {
  struct Case {
    json answer;
    std::optional<std::string> reply;
    std::int32_t code;
    std::vector<std::string> last_lines;
  };
  const std::string committed = "auto-commit: git_commit_context after resume_session_with_exit";
  const std::vector<Case> cases = {
      {{{"stdout", "plain\n"}}, "plain", 0, {">>>  plain", committed}},
      // Blank output is output: a reply block of "(empty)" and an empty reply.
      {{{"stdout", " \n \n"}}, "", 0, {">>>  (empty)", committed}},
      {{{"stdout", ""}, {"exit", 0}}, std::nullopt, 0, {"[PSYCHE] resume (exit=0): (no output)"}},
      {{{"stdout", ""}, {"exit", 5}}, std::nullopt, 5, {"[PSYCHE] resume (exit=5): (no output)"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    fake_.queue(++n, c.answer);
    const auto [reply, end] = resume_session_with_exit(state_, "m", settings_);
    EXPECT_EQ(reply, c.reply) << c.answer.dump();
    EXPECT_EQ(end.exit_code, c.code) << c.answer.dump();
    const auto lines = log_lines();
    const std::vector<std::string> tail(lines.end() - static_cast<long>(c.last_lines.size()),
                                        lines.end());
    EXPECT_EQ(tail, c.last_lines) << c.answer.dump();
  }
  // A program that cannot be started: no reply, exit -1, nothing logged.
  const auto before = log_lines().size();
  state_.cli_binary = "kiv-no-such-claude";
  const auto [reply, end] = resume_session_with_exit(state_, "m", settings_);
  EXPECT_EQ(reply, std::nullopt);
  EXPECT_EQ(end.exit_code, -1);
  EXPECT_EQ(log_lines().size(), before + 4);  // the message line and the input block only
}

TEST_F(ClaudeTurnTest, MessagePreviewTable) {
  const std::string forty(40, 'a');
  const std::string long_rest(120, 'b');
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"one line", "one line", ""},
      {"first\nsecond\nthird", "first", "second third"},
      {"\n  first\r\nsecond\r\n", "first", "second"},
      {forty + "XYZ", forty, ""},
      {"h\n" + long_rest, "h", std::string(100, 'b')},
      {"é" + std::string(45, 'e'), "é" + std::string(39, 'e'), ""},
      {"", "", ""},
  };
  for (const auto& [message, first, rest] : cases) {
    EXPECT_EQ(message_preview(message), std::make_pair(first, rest)) << message;
  }
}

TEST_F(ClaudeTurnTest, CheckedTurnWantsExitZeroAndAReply) {
  fake_.queue(1, {{"stdout", "fine"}});
  fake_.queue(2, {{"stdout", "broken"}, {"exit", 1}});
  fake_.queue(3, {{"stdout", "   "}});
  EXPECT_EQ(resume_session_checked(state_, "m", settings_), "fine");
  EXPECT_EQ(resume_session_checked(state_, "m", settings_), std::nullopt);
  EXPECT_EQ(log_lines().back(), "[PSYCHE] resume gave no usable reply (exit=1)");
  EXPECT_EQ(resume_session_checked(state_, "m", settings_), std::nullopt);
}

TEST_F(ClaudeTurnTest, AHungProgramIsKilledAtItsLimit) {
  fake_.queue(1, {{"stdout", "partial"}, {"hang", true}});
  settings_.limit = 300ms;
  const auto start = std::chrono::steady_clock::now();
  const auto [reply, end] = resume_session_with_exit(state_, "m", settings_);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(reply, std::nullopt);
  EXPECT_EQ(end.exit_code, -1);
  EXPECT_EQ(log_lines().back(),
            "[PSYCHE] resume wait failed: no end within 300ms; its process group was killed");
  EXPECT_FALSE(fake_.call(1).done);
}

// A program that did not get its input whole answered something else: its
// turn failed, whatever it printed and however it exited, so that the
// input waits for another turn rather than counting as answered.
TEST_F(ClaudeTurnTest, AProgramThatDidNotGetItsInputWholeFailsItsTurn) {
  ::signal(SIGPIPE, SIG_DFL);  // a SIGPIPE would end this test process
  fake_.queue(1, {{"read_stdin", false}, {"delay_ms", 100}, {"stdout", "ok"}});
  const std::string big(4u << 20, 'x');  // more than a pipe holds
  const auto [reply, end] = resume_session_with_exit(state_, big, settings_);
  EXPECT_EQ(end.exit_code, 0);
  EXPECT_TRUE(end.input_cut);
  EXPECT_TRUE(end.failed());
  EXPECT_EQ(ending_of(end, false), TurnEnding::Exit);
  const auto lines = log_lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "[STDIN] resume_session_with_exit write failed: Broken pipe (os error 32)"),
            lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "[PSYCHE] resume did not get its input whole; a failed turn"),
            lines.end());
  EXPECT_FALSE(fake_.call(1).stdin_text.has_value());

  // The checked turn gives no reply to route.
  fake_.queue(2, {{"read_stdin", false}, {"delay_ms", 100}, {"stdout", "ok"}});
  const TurnOutcome checked = resume_session_outcome(state_, big, settings_);
  EXPECT_FALSE(checked.reply.has_value());
  EXPECT_TRUE(checked.end.failed());
}

TEST_F(ClaudeTurnTest, ASessionIdOfAnotherShapeNeverBecomesAnArgument) {
  state_.session_uuid = "--dangerous";
  EXPECT_EQ(resume_session_with_exit(state_, "m", settings_).second.exit_code, -1);
  EXPECT_EQ(fake_.call_count(), 0);
  EXPECT_EQ(log_lines().back(), "[PSYCHE] resume skipped: no valid session id (11 bytes)");
}

TEST_F(ClaudeTurnTest, InitSessionPublishesTheNewIdThenStartsItWithPsycheMd) {
  state_.session_uuid.clear();
  fake_.queue(1, {{"stdout", "ready"}});
  init_session(state_, settings_);
  ASSERT_TRUE(common::session_id::is_uuid_shape(state_.session_uuid));
  const auto published = common::wrapper_state::read_wrapper_state("t-psyche");
  ASSERT_TRUE(published.has_value());
  EXPECT_EQ(published->session_uuid, state_.session_uuid);
  EXPECT_EQ(published->gen, 4u);
  EXPECT_EQ(published->last_fresh_launch_epoch, kNow);

  const auto call = fake_.call(1);
  std::vector<std::string> want = resume_args();
  want[1] = "--session-id";
  want[2] = state_.session_uuid;
  EXPECT_EQ(call.args(), want);
  EXPECT_EQ(call.stdin_text, psyche_instructions("t"));
  EXPECT_NE(call.stdin_text->find("psyche of the live agent t"), std::string::npos);
  EXPECT_NE(call.stdin_text->find("[PASSIVE_CONTEXT"), std::string::npos);
  EXPECT_EQ(call.stdin_text->find("{{SELF_ID}}"), std::string::npos);
  EXPECT_FALSE(call.env_value("KIV_SESSION_ID").has_value());
  EXPECT_EQ(log_lines().back(), ">>>  ready");

  // A second fresh session gets a new id.
  const std::string first = state_.session_uuid;
  init_session(state_, settings_);
  EXPECT_NE(state_.session_uuid, first);
}

// The client keeps a prompt in the session before the model answers it: a
// retry of the loop's input whose message a prompt of the session holds
// sends the continuation, so the message never stands there twice.
TEST_F(ClaudeTurnTest, ARetrySendsTheContinuationWhenTheSessionHoldsItsMessage) {
  const fs::path config = root() / "claude-config";
  env_.set("CLAUDE_CONFIG_DIR", config.string());
  const fs::path transcript = config / "projects" /
                              common::kivery::encode_project_path(common::kivery::psyche_dir()) /
                              (std::string(kSession) + ".jsonl");
  const auto prompt_line = [](const json& content) {
    return json{{"type", "user"}, {"message", {{"role", "user"}, {"content", content}}}}.dump() +
           "\n";
  };
  const std::string message = "<EVENT type=\"msg\" from=\"bob\">hello</EVENT>";

  state_.turn.input = InputRecord{message, 0, "", false};
  // Failed before the client kept anything: the retry sends the message.
  fake_.queue(1, {{"exit", 1}});
  EXPECT_TRUE(resume_session_with_exit(state_, message, settings_).second.failed());
  write_file(transcript, prompt_line("an older prompt"));
  fake_.queue(2, {{"exit", 1}});
  (void)resume_session_with_exit(state_, message, settings_);
  EXPECT_NE(fake_.call(2).stdin_text->find(message), std::string::npos);

  // Failed after the client kept it (with a tool result after it): the
  // retry sends the continuation.
  write_file(transcript,
             prompt_line("an older prompt") +
                 prompt_line(
                     json::array({{{"type", "text"}, {"text", "[Current time: x]\n" + message}}})) +
                 prompt_line(json::array({{{"type", "tool_result"}, {"content", "ok"}}})));
  fake_.queue(3, {{"stdout", "answered"}});
  const auto [reply, end] = resume_session_with_exit(state_, message, settings_);
  EXPECT_EQ(reply, "answered");
  EXPECT_EQ(fake_.call(3).stdin_text, compose_continuation(state_, kNow));
  EXPECT_EQ(fake_.call(3).stdin_text->find("hello"), std::string::npos);
  EXPECT_EQ(fake_.call(3).args(), resume_args());

  // A later attempt: the continuation stands newest now, the message
  // still in the session; it is not sent again.
  fake_.queue(4, {{"exit", 1}});
  (void)resume_session_with_exit(state_, message, settings_);
  EXPECT_EQ(fake_.call(4).stdin_text, compose_continuation(state_, kNow));

  // That went well: the same text again is a new message, sent whole.
  state_.turn.input.reset();
  (void)resume_session_with_exit(state_, message, settings_);
  EXPECT_NE(fake_.call(5).stdin_text->find(message), std::string::npos);

  // Held by another session (a fresh one since): sent whole.
  state_.turn.input = InputRecord{message, 1, "0a1b2c3d-9999-4222-8333-444455556666", false};
  (void)resume_session_with_exit(state_, message, settings_);
  EXPECT_NE(fake_.call(6).stdin_text->find(message), std::string::npos);
}

// Only the session's transcript can show that the session holds an input a
// failed turn carried: where it cannot be found or read, or holds no prompt
// of a form we know, the retry sends the input whole again (a duplicate is
// allowed, a loss is not).
TEST_F(ClaudeTurnTest, ARetrySendsTheWholeInputWhenTheTranscriptCannotShowIt) {
  const fs::path config = root() / "claude-config";
  const fs::path transcript = config / "projects" /
                              common::kivery::encode_project_path(common::kivery::psyche_dir()) /
                              (std::string(kSession) + ".jsonl");
  const std::string message = "<EVENT type=\"commune\" timestamp=\"t\">split it</EVENT>";
  struct Case {
    const char* name;
    std::function<void()> arrange;
  };
  const std::vector<Case> cases{
      {"no transcript", [&] { env_.set("CLAUDE_CONFIG_DIR", (root() / "none").string()); }},
      {"a transcript that cannot be read",
       [&] {
         env_.set("CLAUDE_CONFIG_DIR", config.string());
         fs::create_directories(transcript);  // a folder where the file should be
       }},
      {"a transcript of an unfamiliar form",
       [&] {
         env_.set("CLAUDE_CONFIG_DIR", config.string());
         fs::remove_all(transcript);
         write_file(transcript, json{{"kind", "prompt"}, {"text", message}}.dump() + "\n");
       }},
  };
  int call = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    state_.turn.input = InputRecord{message, 1, state_.session_uuid, false};
    fake_.queue(++call, {{"exit", 1}});
    (void)resume_session_with_exit(state_, message, settings_);
    EXPECT_EQ(fake_.call(call).stdin_text, compose_turn_input(state_, message, kNow));
    EXPECT_EQ(fake_.call(call).stdin_text->find(CONTINUATION_TEXT), std::string::npos);
  }
  EXPECT_NE(read_file(state_.log_path).find("does not show the input"), std::string::npos);
}

// A first turn that failed before the client kept the session leaves it
// missing: the next turn creates it, standing instructions first.
TEST_F(ClaudeTurnTest, ASessionTheClientNeverKeptIsCreatedByTheNextTurn) {
  fake_.queue(1, {{"stderr", std::string("No conversation found with session ID: ") + kSession},
                  {"exit", 1}});
  const TurnEnd missing = resume_session_with_exit(state_, "hello", settings_).second;
  EXPECT_TRUE(missing.session_missing);
  EXPECT_TRUE(state_.turn.session_not_kept);
  EXPECT_FALSE(missing.fault.has_value());

  fake_.queue(2, {{"stdout", "noted"}});
  (void)resume_session_with_exit(state_, "hello", settings_);
  const auto call = fake_.call(2);
  ASSERT_GE(call.args().size(), 3u);
  EXPECT_EQ(call.args()[1], "--session-id");
  EXPECT_EQ(call.args()[2], kSession);
  EXPECT_TRUE(call.stdin_text->starts_with(psyche_instructions("t"))) << *call.stdin_text;
  EXPECT_NE(call.stdin_text->find("]\nhello"), std::string::npos);
  EXPECT_FALSE(state_.turn.session_not_kept);

  (void)resume_session_with_exit(state_, "next", settings_);
  EXPECT_EQ(fake_.call(3).args()[1], "--resume");
}

// How a failed turn ends: with a fault only when trying again cannot cure
// the cause.
TEST_F(ClaudeTurnTest, ATurnKeepsTheFaultOnlyOfAnIncurableCause) {
  const std::string refused = R"({"type":"result","is_error":true,"api_error_status":401,)"
                              R"("result":"Invalid API key · Fix external API key"})";
  const std::string server =
      R"({"type":"result","is_error":true,"api_error_status":500,"result":"API Error: 500"})";
  fake_.queue(1, {{"stdout", refused + "\n"}, {"exit", 1}});
  const TurnEnd refused_end = resume_session_with_exit(state_, "a", settings_).second;
  ASSERT_TRUE(refused_end.fault.has_value());
  EXPECT_EQ(refused_end.fault->cause, "Invalid API key · Fix external API key");
  EXPECT_NE(refused_end.fault->advice.find("kiv live revive t"), std::string::npos);

  // An error result with a zero exit is a failed turn all the same.
  fake_.queue(2, {{"stdout", server + "\n"}});
  const auto outcome = resume_session_outcome(state_, "a", settings_);
  EXPECT_TRUE(outcome.end.failed());
  EXPECT_TRUE(outcome.end.error_result);
  EXPECT_FALSE(outcome.end.fault.has_value());
  EXPECT_FALSE(outcome.reply.has_value());

  state_.cli_binary = "no-such-claude-here";
  const auto not_started = resume_session_outcome(state_, "a", settings_);
  EXPECT_TRUE(not_started.end.failed());
  EXPECT_FALSE(not_started.end.ran);
  ASSERT_TRUE(not_started.end.fault.has_value());
  EXPECT_TRUE(not_started.end.fault->cause.starts_with("cannot start 'no-such-claude-here': "))
      << not_started.end.fault->cause;

  state_.cli_binary = "claude";
  fake_.queue(3, {{"stdout", "fine"}});  // the run that did not start is no call
  const auto good = resume_session_outcome(state_, "a", settings_);
  EXPECT_EQ(good.reply, "fine");
  EXPECT_FALSE(good.end.fault.has_value());
  EXPECT_FALSE(good.end.failed());
}

// The client retries a refused login by itself for minutes: the turn ends at
// the client's first retry event (the client killed), with the fault, and
// the first turn's fate says so; the client's retry of an overload is left
// to the client, whose answer then counts.
TEST_F(ClaudeTurnTest, TheClientsRetryOfARefusedLoginEndsTheTurnAtOnce) {
  const std::string init = R"({"type":"system","subtype":"init"})";
  const std::string refused =
      R"({"type":"system","subtype":"api_retry","attempt":1,"max_retries":10,)"
      R"("retry_delay_ms":559,"error_status":401,"error":"authentication_failed"})";
  const std::string overloaded =
      R"({"type":"system","subtype":"api_retry","attempt":1,"max_retries":10,)"
      R"("retry_delay_ms":559,"error_status":529,"error":"overloaded"})";
  const std::string cause = "API error 401 authentication_failed (the client's retry 1 of 10)";
  // Within the turn's limit only the retry event can end a hung client
  // with a fault.
  fake_.queue(1, {{"stdout", init + "\n" + refused + "\n"}, {"hang", true}});
  const auto outcome = resume_session_outcome(state_, "a", settings_);
  EXPECT_TRUE(outcome.end.failed());
  ASSERT_TRUE(outcome.end.fault.has_value()) << read_file(state_.log_path);
  EXPECT_EQ(outcome.end.fault->cause, cause);
  EXPECT_NE(outcome.end.fault->advice.find("kiv live revive t"), std::string::npos);
  const auto client = fake_.call(1);
  EXPECT_FALSE(client.done);
  ASSERT_TRUE(client.pid.has_value());
  EXPECT_NE(::kill(*client.pid, 0), 0) << "the client outlived its turn";
  EXPECT_NE(read_file(state_.log_path)
                .find("[PSYCHE] resume ended: the client retries a refused login (" + cause +
                      "); its process group was killed"),
            std::string::npos)
      << read_file(state_.log_path);

  fake_.queue(2, {{"stdout", overloaded + "\n" + FakeClaude::json_result("fine") + "\n"}});
  const auto overloaded_outcome = resume_session_outcome(state_, "a", settings_);
  EXPECT_EQ(overloaded_outcome.reply, "fine");
  EXPECT_FALSE(overloaded_outcome.end.fault.has_value());

  using common::turn_fault::FirstTurn;
  state_.session_uuid.clear();
  fake_.queue(3, {{"stdout", refused + "\n"}, {"hang", true}});
  init_session(state_, settings_);
  const auto fate = common::turn_fault::read_first_turn("t-psyche");
  ASSERT_TRUE(fate.has_value());
  EXPECT_EQ(fate->state, FirstTurn::State::Blocked);
  ASSERT_TRUE(fate->fault.has_value());
  EXPECT_EQ(fate->fault->cause, cause);
}

// `live start` waits for the first turn's fate in first-turn.json; a fresh
// session of the daily refresh leaves the file alone.
TEST_F(ClaudeTurnTest, TheFirstTurnReportsItsFate) {
  using common::turn_fault::FirstTurn;
  state_.session_uuid.clear();
  fake_.queue(1, {{"stdout", "Invalid API key · Fix external API key"}, {"exit", 1}});
  init_session(state_, settings_);
  auto fate = common::turn_fault::read_first_turn("t-psyche");
  ASSERT_TRUE(fate.has_value());
  EXPECT_EQ(fate->state, FirstTurn::State::Blocked);
  ASSERT_TRUE(fate->fault.has_value());
  EXPECT_EQ(fate->fault->cause, "Invalid API key · Fix external API key");

  fake_.queue(2, {{"exit", 1}});  // a failure that may pass: the start goes on
  init_session(state_, settings_);
  fate = common::turn_fault::read_first_turn("t-psyche");
  ASSERT_TRUE(fate.has_value());
  EXPECT_EQ(fate->state, FirstTurn::State::Ended);

  common::turn_fault::clear_first_turn("t-psyche");
  state_.iteration = 5;
  init_session(state_, settings_);
  EXPECT_FALSE(common::turn_fault::read_first_turn("t-psyche").has_value());
}

// The note of a dropped input goes in front of every turn until one that
// carried it went well.
TEST_F(ClaudeTurnTest, TheNoteOfADroppedInputStaysUntilATurnWentWell) {
  state_.turn.dropped_note = "[Dropped input: x]";
  ASSERT_TRUE(save_dropped_note("t-psyche", *state_.turn.dropped_note).ok());
  // A fresh session's first turn (the standing instructions) does not
  // carry it.
  state_.iteration = 3;
  init_session(state_, settings_);
  EXPECT_EQ(load_dropped_note("t-psyche"), "[Dropped input: x]");
  fake_.queue(2, {{"exit", 1}});
  (void)resume_session_with_exit(state_, "m", settings_);
  EXPECT_EQ(fake_.call(2).stdin_text,
            "[Current time: 2026-01-01T00:00:00+00:00]\n[Dropped input: x]\nm");
  EXPECT_EQ(load_dropped_note("t-psyche"), "[Dropped input: x]");

  (void)resume_session_with_exit(state_, "n", settings_);
  EXPECT_EQ(fake_.call(3).stdin_text,
            "[Current time: 2026-01-01T00:00:00+00:00]\n[Dropped input: x]\nn");
  EXPECT_FALSE(state_.turn.dropped_note.has_value());
  EXPECT_FALSE(load_dropped_note("t-psyche").has_value());
  (void)resume_session_with_exit(state_, "o", settings_);
  EXPECT_EQ(fake_.call(4).stdin_text, "[Current time: 2026-01-01T00:00:00+00:00]\no");
}

TEST_F(ClaudeTurnTest, PulseRecoveryTiers) {
  // Tier 1 recovers: one retry with claude.
  fake_.queue(1, {{"stdout", "recovered"}});
  handle_pulse_trigger_recovery(state_, "PULSE_TRIGGER (x)", settings_);
  EXPECT_EQ(fake_.call_count(), 1);
  EXPECT_EQ(state_.cli_binary, "claude");

  // Tier 1 fails and zub is not on PATH: the pulse is dropped.
  fake_.queue(2, {{"exit", 1}});
  handle_pulse_trigger_recovery(state_, "PULSE_TRIGGER (x)", settings_);
  EXPECT_EQ(fake_.call_count(), 2);
  EXPECT_EQ(log_lines().back(),
            "[RECOVERY] tier 1 failed (exit=1); zub not on PATH, pulse dropped");
}

TEST_F(ClaudeTurnTest, PulseRecoverySwitchesToZubWhenZubAnswers) {
  FakeClaude with_zub(root() / "z", true);
  with_zub.queue(1, {{"exit", 1}});
  with_zub.queue(2, {{"stdout", "from zub"}});
  handle_pulse_trigger_recovery(state_, "PULSE_TRIGGER (x)", settings_);
  EXPECT_EQ(with_zub.call(1).name, "claude");
  EXPECT_EQ(with_zub.call(2).name, "zub");
  EXPECT_EQ(with_zub.call(2).args(), resume_args());
  EXPECT_EQ(state_.cli_binary, "zub");
  EXPECT_EQ(log_lines().back(), "[RECOVERY] tier 2 recovered the pulse; cli_binary is now zub");

  // Later turns run zub.
  (void)resume_session_with_exit(state_, "m", settings_);
  EXPECT_EQ(with_zub.call(3).name, "zub");
}

TEST_F(ClaudeTurnTest, PulseRecoveryKeepsClaudeWhenZubFailsToo) {
  FakeClaude with_zub(root() / "z", true);
  with_zub.queue_default({{"exit", 2}});
  handle_pulse_trigger_recovery(state_, "PULSE_TRIGGER (x)", settings_);
  EXPECT_EQ(with_zub.call_count(), 2);
  EXPECT_EQ(state_.cli_binary, "claude");
  EXPECT_EQ(log_lines().back(),
            "[RECOVERY] tier 2 failed (exit=2); staying on claude, pulse dropped");
}

TEST(PsycheMarkers, ReplyMarkersParseInOrder) {
  const auto markers = parse_markers("ok\n[REPLY]to you[/REPLY]\n[NOTIFY]\nto the Self\n[/NOTIFY]");
  ASSERT_EQ(markers.size(), 2u);
  EXPECT_EQ(markers[0], (Marker{"REPLY", "to you"}));
  EXPECT_EQ(markers[1], (Marker{"NOTIFY", "to the Self"}));
}

}  // namespace

namespace {

// The session-log rows of the turns, on the real tracked store.
class TurnSessionRowsTest : public testing_support::TrackedTest {
 protected:
  TurnSessionRowsTest() : fake_(root()) {
    state_.self_id = "t";
    state_.psyche_id = "t-psyche";
    state_.session_uuid = kSession;
    state_.log_path = wrapper_log_path("t");
    settings_.limit = 20s;
  }

  std::vector<std::string> rows() const {
    std::vector<std::string> out;
    std::istringstream lines(read_file(agent("t") / "sessions.log"));
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty()) out.push_back(line);
    }
    return out;
  }

  FakeClaude fake_;
  WrapperState state_;
  TurnSettings settings_;
};

TEST_F(TurnSessionRowsTest, ATurnThatPrintedSomethingWritesOnePulseRow) {
  fake_.queue(1, {{"stdout", ""}});
  (void)resume_session_with_exit(state_, "m", settings_);
  EXPECT_TRUE(rows().empty());
  fake_.queue(2, {{"stdout", "a"}, {"exit", 1}});
  fake_.queue(3, {{"stdout", "b"}});
  (void)resume_session_with_exit(state_, "m", settings_);
  (void)resume_session_with_exit(state_, "m", settings_);
  const auto written = rows();
  ASSERT_EQ(written.size(), 1u);  // one row per session and trigger
  EXPECT_NE(
      written[0].find(std::string("\"session_uuid\":\"") + kSession + "\",\"trigger\":\"pulse\""),
      std::string::npos);
  (void)final_session(state_, "end", settings_);
  EXPECT_EQ(rows().size(), 1u);  // the final turn writes none
}

TEST_F(TurnSessionRowsTest, BootSealsUnderTheStatusGenerationThenWritesOneBootRow) {
  emit_inwrapper_boot("t", "session-a");  // no status: sealed as generation 1
  auto written = rows();
  ASSERT_EQ(written.size(), 1u);
  EXPECT_NE(written[0].find("\"session_uuid\":\"session-a\",\"trigger\":\"boot\""),
            std::string::npos);

  live::context::write_psyche_status("t", {2, "t-psyche-2-00-00", "x"});
  live::context::write_psyche_status("t", {3, "t-psyche-3-00-00", "x"});
  emit_inwrapper_boot("t", "session-b");
  written = rows();
  ASSERT_EQ(written.size(), 1u);
  EXPECT_NE(written[0].find("session-b"), std::string::npos);
  EXPECT_EQ(written[0].find("session-a"), std::string::npos);
  const auto log = subjects("a-t");
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.front(), "sessions: t seal gen 3");
  const std::string sealed = in_seed({"show", "a-t:sessions.log"});
  EXPECT_NE(sealed.find("session-a"), std::string::npos);
  EXPECT_EQ(sealed.find("session-b"), std::string::npos);
}

}  // namespace
