// The wrapper's file-drop arm and its consumption of drops: the parse of
// announcements with a recording dispatcher, the commune envelope, and the
// claim, turn and delete-or-keep of real drop files against the stand-in
// `claude`.
#include "live/wrapper/file_drop.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/home/kivery.h"
#include "common/messaging/spool.h"
#include "common/platform/file_times.h"
#include "common/platform/write_faults.h"
#include "common/tracked/git.h"
#include "kiv/event_envelope.h"
#include "live/wrapper/lifecycle.h"
#include "support/child_process.h"
#include "support/fake_claude.h"
#include "support/temp_home.h"
#include "support/tmpfs_mount.h"
#include "support/tracing_required.h"

namespace fs = std::filesystem;
using namespace live::wrapper;
using namespace std::chrono_literals;
using testing_support::FakeClaude;
using testing_support::read_file;
using testing_support::write_file;

namespace {

// Records what the arm did; answers a set outcome.
class RecordingDispatcher : public FileDropDispatcher {
 public:
  explicit RecordingDispatcher(FileDropOutcome answer = FileDropOutcome::Continue)
      : answer_(answer) {}
  // Notes the call and hands back the preset answer, so a test can see that the arm returns the
  // dispatcher's outcome unchanged.
  FileDropOutcome dispatch_drop(const std::string& kind, const std::string& path) override {
    dispatched.push_back({kind, path});
    return answer_;
  }
  void log_line(const std::string& text) override { lines.push_back(text); }

  std::vector<FileDropEvent> dispatched;
  std::vector<std::string> lines;

 private:
  FileDropOutcome answer_;
};

// Uses the composer from kiv::poll instead of hand-written text, so the arm's parser is tested
// against what that composer really writes, escaping included. The sender is always "t".
std::string announcement(const std::string& kind, const std::string& path) {
  return kiv::poll::compose_file_drop_event(kind, path, "t");
}

// Each row breaks one demand: the file name must match the kind, the file must sit directly in a
// .claude directory, the kind must be known, the element must be closed, and both attributes must
// be present, non-empty and properly quoted. A Miss hands the message on to the ordinary dispatch,
// so a refused announcement is not swallowed.
TEST(WrapperFileDropArm, AnnouncementsThatFailToParseFallThrough) {
  const std::vector<std::string> refused = {
      announcement("commune", "/home/me/.claude/wrong-name.md"),
      announcement("commune", "/home/me/t-commune.md"),
      announcement("rogue", "/home/me/.claude/t-rogue.md"),
      announcement("commune", "/etc/passwd"),
      announcement("signoff", "/home/me/.claude/t-commune.md"),
      R"(<EVENT type="file_drop" kind="commune" path="/home/me/.claude/t-commune.md" from="t">)",
      R"(<EVENT type="file_drop" kind="commune" path="" from="t"></EVENT>)",
      R"(<EVENT type="file_drop" path="/home/me/.claude/t-commune.md"></EVENT>)",
      R"(<EVENT type="file_drop" kind="commune" path="/home/me/.claude/t-commune.md></EVENT>)",
      // Only the first announcement counts, even when it fails.
      announcement("commune", "/etc/passwd") + "\n" +
          announcement("commune", "/home/me/.claude/t-commune.md"),
  };
  for (const auto& message : refused) {
    RecordingDispatcher dispatcher;
    EXPECT_EQ(handle_file_drop_arm(dispatcher, message), FileDropOutcome::Miss) << message;
    EXPECT_TRUE(dispatcher.dispatched.empty()) << message;
    ASSERT_EQ(dispatcher.lines.size(), 2u) << message;
    EXPECT_EQ(dispatcher.lines[0], "[FILE-DROP] received file_drop control message");
    // body_len is the byte length of the whole message, not of the announcement inside it, as the
    // row with two announcements shows.
    EXPECT_EQ(dispatcher.lines[1],
              "[FILE-DROP] payload parse failed (body_len=" + std::to_string(message.size()) +
                  "); falling through to MSG dispatch");
  }
}

// The arm looks for an element of type file_drop, so the bare word in the body of another event is
// not enough. Such messages are the normal traffic and must leave no log line, unlike the
// announcements that fail to parse.
TEST(WrapperFileDropArm, MessagesWithoutAnAnnouncementAreSilentMisses) {
  for (const std::string message : {"", "hello", R"(<EVENT type="msg" from="t">file_drop</EVENT>)",
                                    "PULSE_TRIGGER (2026-05-14T00:00:00Z)"}) {
    RecordingDispatcher dispatcher;
    EXPECT_EQ(handle_file_drop_arm(dispatcher, message), FileDropOutcome::Miss);
    EXPECT_TRUE(dispatcher.lines.empty());
  }
}

// The tag name matches in either case, the path keeps its own case, and text around the element is
// ignored. "T-commune.md" passes because the arm does not compare the name with the agent's id;
// the wrapper's dispatcher does that later. The path with "&amp;lt;" must come back exactly as
// given, which fails if it is unescaped once too often.
TEST(WrapperFileDropArm, WellFormedAnnouncementsDispatchOnce) {
  struct Case {
    std::string message;
    FileDropOutcome answer;
    FileDropEvent want;
  };
  const std::vector<Case> cases = {
      {announcement("commune", "/home/Me/.claude/t-commune.md"),
       FileDropOutcome::Continue,
       {"commune", "/home/Me/.claude/t-commune.md"}},
      {announcement("signoff", "/home/me/.claude/t-signoff.md"),
       FileDropOutcome::BreakLoop,
       {"signoff", "/home/me/.claude/t-signoff.md"}},
      {R"(<event type="file_drop" kind="commune" path="/Home/.claude/T-commune.md" from="t"></event>)",
       FileDropOutcome::Continue,
       {"commune", "/Home/.claude/T-commune.md"}},
      {announcement("commune", "/home/a&amp;lt;b/.claude/t-commune.md"),
       FileDropOutcome::Continue,
       {"commune", "/home/a&amp;lt;b/.claude/t-commune.md"}},
      {"noise before " + announcement("commune", "/p/.claude/t-commune.md") + " after",
       FileDropOutcome::Continue,
       {"commune", "/p/.claude/t-commune.md"}},
  };
  for (const auto& c : cases) {
    RecordingDispatcher dispatcher(c.answer);
    // The arm's return value is the dispatcher's answer, so BreakLoop from a signoff reaches the
    // loop through it.
    EXPECT_EQ(handle_file_drop_arm(dispatcher, c.message), c.answer) << c.message;
    ASSERT_EQ(dispatcher.dispatched.size(), 1u) << c.message;
    EXPECT_EQ(dispatcher.dispatched[0], c.want);
    EXPECT_EQ(dispatcher.lines.back(),
              "[FILE-DROP] dispatching: kind=" + c.want.kind + " path=" + c.want.path);
  }
}

// One pass only: "&amp;lt;" becomes "&lt;" and stays so. A second pass would turn it into "<" and
// name a different file from the one announced.
TEST(WrapperFileDropArm, AttributeValuesAreUnescapedOnce) {
  EXPECT_EQ(extract_attr_value(R"(x path="a&amp;lt;b" y)", "path"), "a&lt;b");
  EXPECT_EQ(extract_attr_value(R"(path="&lt;&gt;&quot;&amp;")", "path"), "<>\"&");
  // Control characters come back from their escapes, as poll's reader has them.
  EXPECT_EQ(extract_attr_value(R"(path="a&#x1B;b&#x0D;&#x7F;&amp;#x1B;")", "path"),
            "a\x1b"
            "b\r\x7f&#x1B;");
  // An empty value, a missing closing quote and a name in another case all count as no attribute.
  // Callers therefore need a single check, and an empty path cannot slip through as a value.
  EXPECT_EQ(extract_attr_value(R"(kind="")", "kind"), std::nullopt);
  EXPECT_EQ(extract_attr_value(R"(kind="open)", "kind"), std::nullopt);
  EXPECT_EQ(extract_attr_value(R"(KIND="x")", "kind"), std::nullopt);
}

// init_signoff is the event type that the final turn sends to the psyche, as the signoff test
// further down shows. An announcement must not contain that word in any case, or a search for it
// would take the announcement for the final event itself.
TEST(WrapperFileDropArm, SignoffAnnouncementIsNoInitSignoff) {
  std::string lower = announcement("signoff", "/p/.claude/t-signoff.md");
  // The cast to unsigned char is needed because tolower is undefined for negative values, which a
  // plain char can hold.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(lower.find("init_signoff"), std::string::npos);
  EXPECT_NE(lower.find("kind=\"signoff\""), std::string::npos);
}

TEST(WrapperFileDropEnvelope, CommunePayloadTable) {
  // The three empty fields stand for a project without git facts; their attributes are then left
  // out altogether and not written empty.
  const common::git::Stamp outside{"m", "p", std::nullopt, std::nullopt, std::nullopt};
  const common::git::Stamp inside{"m", "p", "main", "abc", "s"};
  EXPECT_EQ(
      compose_commune_payload("2026-05-15T12:00:00-07:00", outside, "hello\nworld"),
      R"(<EVENT type="commune" timestamp="2026-05-15T12:00:00-07:00" machine="m" project="p">hello<br>world</EVENT>)");
  // Special characters are escaped before line breaks become "<br>". In the other order the
  // inserted tags would be escaped too and reach the reader as text.
  EXPECT_EQ(
      compose_commune_payload("ts", outside, R"(if (x < 3 && y > "q"))"),
      R"(<EVENT type="commune" timestamp="ts" machine="m" project="p">if (x &lt; 3 &amp;&amp; y &gt; &quot;q&quot;)</EVENT>)");
  EXPECT_EQ(compose_commune_payload("ts", outside, ""),
            R"(<EVENT type="commune" timestamp="ts" machine="m" project="p"></EVENT>)");
  EXPECT_EQ(
      compose_commune_payload("ts", inside, "hi"),
      R"(<EVENT type="commune" timestamp="ts" machine="m" project="p" branch="main" head_sha="abc" head_subject="s">hi</EVENT>)");
  // Only the newline becomes "<br>"; the carriage return before it survives as an escape, so the
  // text can be restored exactly.
  EXPECT_EQ(
      compose_commune_payload("ts", outside, "a\r\nb"),
      "<EVENT type=\"commune\" timestamp=\"ts\" machine=\"m\" project=\"p\">a&#x0D;<br>b</EVENT>");
}

// Real drop files, consumed through the arm with the wrapper's dispatcher.
class WrapperFileDropTest : public testing_support::TempHomeTest {
 protected:
  // Sets up agent "t" with a real .claude directory below the test's root, because the dispatcher
  // accepts only an absolute path to t-<kind>.md directly inside such a directory. The 20s limit
  // keeps a stuck turn from blocking the run.
  WrapperFileDropTest() : fake_(root()) {
    state_.self_id = "t";
    state_.psyche_id = "t-psyche";
    state_.session_uuid = "0a1b2c3d-1111-4222-8333-444455556666";
    state_.log_path = wrapper_log_path("t");
    settings_.limit = 20s;
    claude_dir_ = root() / "proj" / ".claude";
    fs::create_directories(claude_dir_);
  }

  fs::path drop(const std::string& kind) const { return claude_dir_ / ("t-" + kind + ".md"); }

  // Builds a new dispatcher for each call, so whatever one consume passes on to the next must be
  // in state_ or on disk. The failure counts and the owed deletions rely on this.
  FileDropOutcome consume(const std::string& kind, const fs::path& path) {
    WrapperFileDropDispatcher dispatcher(state_, settings_);
    return handle_file_drop_arm(dispatcher, announcement(kind, path.string()));
  }

  std::vector<std::string> log_lines() const {
    std::vector<std::string> lines;
    std::ifstream in(state_.log_path);
    for (std::string line; std::getline(in, line);) {
      lines.push_back(std::regex_replace(line, std::regex(R"(^\[\d\d:\d\d:\d\d\] )"), ""));
    }
    return lines;
  }

  // The log lines that begin with "[FILE-DROP]".
  std::vector<std::string> drop_lines() const {
    std::vector<std::string> lines;
    for (const auto& line : log_lines()) {
      // rfind with position 0 matches only at the start of the line, so the turn's own "[PSYCHE]"
      // lines are left out.
      if (line.rfind("[FILE-DROP]", 0) == 0) lines.push_back(line);
    }
    return lines;
  }

  // Files in the .claude directory other than the drops themselves.
  std::vector<fs::path> leftovers() const {
    // Shows claimed copies that were left behind: a claim moves the drop to a hidden name
    // beginning ".t-commune.md.claimed-" in the same directory. Subdirectories are listed but not
    // entered.
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(claude_dir_)) {
      const auto name = entry.path().filename().string();
      if (name != "t-commune.md" && name != "t-signoff.md") found.push_back(entry.path());
    }
    return found;
  }

  // The bodies waiting in the Self's spool.
  static std::vector<std::string> spooled_to_self() {
    // Peeking leaves the messages where they are, so a test can count them again later. A spool
    // that cannot be read looks the same as an empty one here.
    std::vector<std::string> bodies;
    const auto rows = common::spool::peek_all("t", common::kivery::kivery_dir());
    if (rows.ok()) {
      for (const auto& row : *rows) bodies.push_back(row.body);
    }
    return bodies;
  }

  FakeClaude fake_;
  WrapperState state_;
  TurnSettings settings_;
  fs::path claude_dir_;
};

// Follows a drop through the whole road: announced, claimed, sent to the psyche as an escaped
// commune event, and deleted once the turn has ended well.
TEST_F(WrapperFileDropTest, CommuneWhoseTurnExitsZeroIsDeleted) {
  write_file(drop("commune"), "did things\nlearned <more>");
  fake_.queue(1, {{"stdout", "noted"}});
  EXPECT_EQ(consume("commune", drop("commune")), FileDropOutcome::Continue);
  EXPECT_FALSE(fs::exists(drop("commune")));
  EXPECT_TRUE(leftovers().empty());
  const auto input = fake_.call(1).stdin_text.value_or("");
  EXPECT_NE(input.find("<EVENT type=\"commune\" timestamp=\""), std::string::npos);
  EXPECT_NE(input.find(">did things<br>learned &lt;more&gt;</EVENT>"), std::string::npos);
  const std::vector<std::string> want = {
      "[FILE-DROP] received file_drop control message",
      "[FILE-DROP] dispatching: kind=commune path=" + drop("commune").string(),
      "[FILE-DROP] consumed kind=commune path=" + drop("commune").string() + " (deleted)",
  };
  EXPECT_EQ(drop_lines(), want);
  // The turn's own lines stand between the dispatching and the consumed line.
  const auto lines = log_lines();
  const auto turn = std::find(lines.begin(), lines.end(), "[PSYCHE] resume (exit=0):");
  const auto consumed = std::find(lines.begin(), lines.end(), want[2]);
  // If the turn's line were missing, turn would be end() and the comparison would fail, so this
  // checks its presence as well. That the consumed line exists was already shown by the comparison
  // of drop_lines().
  EXPECT_LT(turn, consumed);
}

// The drop goes only with a turn that went well.
TEST_F(WrapperFileDropTest, TheTurnsOutcomeDecidesDeleteOrKeep) {
  struct Case {
    nlohmann::json answer;
    bool kept;
    std::string line;
  };
  // The exit code alone does not decide. Empty output with exit 0 is a good turn, while an error
  // result with exit 0 keeps the drop. A turn that hangs is ended at the limit and reported as
  // exit=-1.
  const std::vector<Case> cases = {
      {{{"stdout", ""}, {"exit", 0}}, false, "(deleted)"},
      {{{"stdout", "sorry"}, {"exit", 1}}, true, "exit=1 (will retry on next consume)"},
      {{{"hang", true}}, true, "exit=-1 (will retry on next consume)"},
      // An error result with a zero exit is a failed turn like any other.
      {{{"stdout", R"({"type":"result","is_error":true,"result":"API Error: 500"})"
                   "\n"},
        {"exit", 0}},
       true,
       "exit=0 (will retry on next consume)"},
  };
  // Shortened because the hanging row has to wait out the full limit.
  settings_.limit = 2s;
  int n = 0;
  for (const auto& c : cases) {
    // The text differs in each row because failures are counted for a given text; with one text
    // the three failing rows would add up to the limit of three. The queue line below raises n, so
    // the row that wrote "text 0" is checked against n - 1.
    write_file(drop("commune"), "text " + std::to_string(n));
    fake_.queue(++n, c.answer);
    EXPECT_EQ(consume("commune", drop("commune")), FileDropOutcome::Continue);
    EXPECT_EQ(fs::exists(drop("commune")), c.kept) << c.answer.dump();
    if (c.kept) {
      EXPECT_EQ(read_file(drop("commune")), "text " + std::to_string(n - 1));
    }
    const std::string last = drop_lines().back();
    EXPECT_NE(last.find(c.line), std::string::npos) << last;
    // A kept drop is back under its own name, with no claimed copy beside it.
    EXPECT_TRUE(leftovers().empty());
  }
}

// Three failed turns on the same text are the limit. From then on the drop is passed over without
// a turn until its text changes, so a commune the psyche cannot answer does not use up a turn at
// every announcement.
TEST_F(WrapperFileDropTest, ACommuneWhoseTurnsKeepFailingIsLeftUntilItChanges) {
  write_file(drop("commune"), "hard to answer");
  for (int n = 1; n <= 3; ++n) {
    fake_.queue(n, {{"exit", 1}});
    EXPECT_EQ(consume("commune", drop("commune")), FileDropOutcome::Continue);
  }
  ASSERT_EQ(fake_.call_count(), 3);
  // The status change time moves on a rename as well as on a write. Finding it unchanged further
  // down proves that the file was not even claimed and put back, which comparing the content could
  // not show.
  const auto changed = common::file_times::status_change_time_ns(drop("commune"));

  // The Self is told once that it waits, and why.
  const auto told = spooled_to_self();
  ASSERT_EQ(told.size(), 1u);
  EXPECT_NE(told[0].find("could not take your drop " + drop("commune").string() +
                         ": its turn failed 3 time(s). It waits, untouched"),
            std::string::npos)
      << told[0];

  // Announced again (it was put back): no fourth turn, and the file is left
  // as it is, so nothing announces it again.
  EXPECT_EQ(consume("commune", drop("commune")), FileDropOutcome::Continue);
  EXPECT_EQ(spooled_to_self().size(), 1u);
  // So too for the next wrapper (a restart, a handoff).
  state_.failed_drops.clear();
  // Clearing the map alone would look like a wrapper that has loaded its records and found none.
  // With the flag down as well, the next consume has to read the count back from disk, as a fresh
  // process would.
  state_.failed_drops_loaded = false;
  EXPECT_EQ(consume("commune", drop("commune")), FileDropOutcome::Continue);
  EXPECT_EQ(spooled_to_self().size(), 1u);
  EXPECT_EQ(fake_.call_count(), 3);
  EXPECT_EQ(read_file(drop("commune")), "hard to answer");
  EXPECT_EQ(common::file_times::status_change_time_ns(drop("commune")), changed);
  EXPECT_EQ(drop_lines().back(), "[FILE-DROP] kept kind=commune path=" + drop("commune").string() +
                                     " untried: its turn failed 3 time(s); it is tried again "
                                     "once its text changes");

  // A new text is a new commune.
  write_file(drop("commune"), "easier now");
  EXPECT_EQ(consume("commune", drop("commune")), FileDropOutcome::Continue);
  ASSERT_EQ(fake_.call_count(), 4);
  EXPECT_FALSE(fs::exists(drop("commune")));
}

// A stop of the wrapper never counts against a drop: one whose turns a
// stop ended three times still reaches a turn once it is let run. A fault
// (a refused login) does not count either: the loop holds for it, as for
// any input.
TEST_F(WrapperFileDropTest, AStopOrAFaultNeverCountsAgainstADrop) {
  write_file(drop("commune"), "stopped thrice");
  int n = 0;
  // With a stop requested, a turn ended by a signal is put down to the stop and not to the drop.
  // Three rounds are used because three counted failures would bar the text from any further turn.
  settings_.stop_requested = [] { return true; };  // as `live stop` asks
  for (int i = 0; i < 3; ++i) {
    fake_.queue(++n, {{"kill_self", true}});
    EXPECT_EQ(consume("commune", drop("commune")), FileDropOutcome::Continue);
    EXPECT_TRUE(fs::exists(drop("commune")));
    EXPECT_FALSE(state_.turn.drop_fault.has_value());
  }
  // Taken away so that the refused logins below are judged as they stand and not as part of a
  // stop.
  settings_.stop_requested = nullptr;
  // The 401 status marks this as a fault of the login and not of the commune. Its result text is
  // what the fault reports as the cause.
  const std::string refused = R"({"type":"result","is_error":true,"api_error_status":401,)"
                              R"("result":"Invalid API key · Fix external API key"})";
  for (int i = 0; i < 3; ++i) {
    fake_.queue(++n, {{"stdout", refused + "\n"}, {"exit", 1}});
    EXPECT_EQ(consume("commune", drop("commune")), FileDropOutcome::Continue);
    ASSERT_TRUE(state_.turn.drop_fault.has_value()) << testing::PrintToString(log_lines());
    EXPECT_EQ(state_.turn.drop_fault->cause, "Invalid API key · Fix external API key");
    // Without this the next round's check could pass on the fault left by the previous one.
    state_.turn.drop_fault.reset();  // the loop's hold takes it
  }
  // The seventh call, after three stops and three refusals. Had either kind been counted, the drop
  // would have been passed over and this answer never used.
  fake_.queue(++n, {{"stdout", "noted"}});
  EXPECT_EQ(consume("commune", drop("commune")), FileDropOutcome::Continue);
  EXPECT_EQ(fake_.call_count(), n);
  EXPECT_NE(fake_.call(n).stdin_text->find("stopped thrice"), std::string::npos);
  EXPECT_FALSE(fs::exists(drop("commune")));
  EXPECT_TRUE(spooled_to_self().empty());
}

// A signoff ends the loop whatever its final turn returns, here exit 7, and the file goes too; a
// commune would have been kept for another try. An empty file is a valid signoff.
TEST_F(WrapperFileDropTest, EmptySignoffRunsTheFinalTurnIsDeletedAndEndsTheLoop) {
  write_file(drop("signoff"), "");
  fake_.queue(1, {{"exit", 7}});  // the final turn's exit does not matter
  EXPECT_EQ(consume("signoff", drop("signoff")), FileDropOutcome::BreakLoop);
  EXPECT_FALSE(fs::exists(drop("signoff")));
  const auto input = fake_.call(1).stdin_text.value_or("");
  EXPECT_NE(input.find("<EVENT type=\"init_signoff\" timestamp=\""), std::string::npos);
  // The empty text still gets its "FINAL COMMUNE:" heading, with nothing after the last break.
  EXPECT_NE(input.find(">Signoff initiated by Self<br><br>FINAL COMMUNE:<br></EVENT>"),
            std::string::npos);
  // This line carries no "[FILE-DROP]" prefix, so it has to be looked for in the full log.
  const auto lines = log_lines();
  EXPECT_NE(
      std::find(lines.begin(), lines.end(), "Final psyche invocation complete, wrapper exiting"),
      lines.end());
  EXPECT_EQ(drop_lines().back(),
            "[FILE-DROP] consumed kind=signoff path=" + drop("signoff").string() + " (deleted)");
}

// Covers the reasons for which a drop is turned away before any turn: the file is gone, is a link,
// is too large or not UTF-8, or its path is not the agent's own. The loop goes on in each case,
// even for a signoff whose file is missing.
TEST_F(WrapperFileDropTest, DropsThatCannotBeUsedRunNoTurn) {
  // The target of the symbolic link below. Its text must reach neither a turn nor a claimed copy.
  const fs::path elsewhere = root() / "secret.md";
  write_file(elsewhere, "not for the psyche");
  write_file(claude_dir_ / "u-commune.md", "another agent's");
  fs::create_directories(claude_dir_ / "sub");
  write_file(claude_dir_ / "sub" / "t-commune.md", "nested");

  struct Case {
    std::string kind;
    fs::path path;
    std::function<void()> prepare;
    std::string line;
  };
  // The size row is one byte over the limit, 1048577 against 1048576. The byte 0xFF cannot occur
  // in valid UTF-8. The last path leads to the same directory as drop("commune") but is refused
  // for its spelling, since a path containing ".." is not normal.
  const std::vector<Case> cases = {
      {"commune", drop("commune"), [] {}, "(file gone)"},
      {"signoff", drop("signoff"), [] {}, "(file gone)"},
      {"commune", drop("commune"), [&] { fs::create_symlink(elsewhere, drop("commune")); },
       "refused kind=commune path=" + drop("commune").string() +
           " (file: it is a symbolic link); left alone"},
      {"commune", drop("commune"),
       [&] { write_file(drop("commune"), std::string(MAX_DROP_BYTES + 1, 'x')); },
       "err=larger than 1048576 bytes; retaining"},
      {"commune", drop("commune"), [&] { write_file(drop("commune"), "bad \xFF byte"); },
       "err=not valid UTF-8; retaining"},
      {"commune", claude_dir_ / "u-commune.md", [] {}, "(not named t-commune.md); retaining"},
      {"commune", claude_dir_ / "sub" / "t-commune.md", [] {},
       "(not in a .claude directory); retaining"},
      {"commune", fs::path(claude_dir_.string() + "/../.claude/t-commune.md"), [] {},
       "(not an absolute, normal path); retaining"},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    // Each row starts without a drop. For the link row's leftover this removes the link itself and
    // not its target.
    fs::remove(drop("commune"), ec);
    c.prepare();
    // Reading a link would follow it and show the target's text, so the link is compared by its
    // kind only.
    const std::string before = fs::is_symlink(c.path) ? "link" : read_file(c.path);
    EXPECT_EQ(consume(c.kind, c.path), FileDropOutcome::Continue) << c.path;
    EXPECT_NE(drop_lines().back().find(c.line), std::string::npos) << drop_lines().back();
    // Whatever was there stays as it was.
    EXPECT_EQ(fs::is_symlink(c.path) ? "link" : read_file(c.path), before) << c.path;
  }
  EXPECT_EQ(fake_.call_count(), 0);
  EXPECT_EQ(read_file(elsewhere), "not for the psyche");
  const auto stray = leftovers();
  EXPECT_EQ(stray.size(), 2u);  // u-commune.md and sub/, no claimed copies
}

// Plays out a race: the drop is claimed for a turn, the Self writes a new one under the freed
// name, and then the turn fails. Putting the old text back would overwrite the newer drop, so it
// stays under its claimed name.
TEST_F(WrapperFileDropTest, ARetainedDropLeavesANewerOneItsName) {
  write_file(drop("commune"), "older");
  // The turn fails, but only once the Self has written a newer drop.
  fake_.queue(1, {{"exit", 1}, {"wait_for", (root() / "newer-written").string()}});
  // While the turn runs the drop is claimed; the Self writes a newer one.
  std::thread self([&] {
    // The name disappearing is the sign that the claim has happened. The marker file is written
    // last, since it lets the turn fail; written first, the turn could end before the newer drop
    // exists and the old one would simply go back.
    testing_support::eventually([&] { return !fs::exists(drop("commune")); });
    write_file(drop("commune"), "newer");
    write_file(root() / "newer-written", "");
  });
  EXPECT_EQ(consume("commune", drop("commune")), FileDropOutcome::Continue);
  self.join();
  EXPECT_EQ(read_file(drop("commune")), "newer");
  const auto kept = leftovers();
  ASSERT_EQ(kept.size(), 1u);
  // Neither text is lost, and the log names where the older one can be found.
  EXPECT_EQ(read_file(kept[0]), "older");
  EXPECT_EQ(
      drop_lines().back(),
      "[FILE-DROP] a newer drop holds the name; the retained text stays at " + kept[0].string());
}

}  // namespace

namespace {

// A drop another user wrote, or could have written, is not the agent's: it
// stays as it is, unclaimed, and runs no turn.
// Fails every removal of a claimed drop.
int fail_claimed_removal(common::write_faults::Call call, const fs::path& path) {
  // Fails only the removal of a claimed copy, with EIO. For other calls and paths the 0 means no
  // fault, so the claim and the turn go through as usual.
  return call == common::write_faults::Call::Remove &&
                 path.filename().string().starts_with(".t-commune.md.claimed-")
             ? EIO
             : 0;
}

// A consumed drop whose deletion failed stays claimed; a next start would
// take it back and run it again. Its deletion is owed to the loop, which
// makes it good before it takes anything new.
TEST_F(WrapperFileDropTest, AConsumedDropThatCannotBeDeletedIsOwed) {
  write_file(drop("commune"), "did things");
  fake_.queue(1, {{"stdout", "noted"}});
  // The injector is global, so it is set just around the one call and cleared before the checks.
  // An ASSERT that returned early would otherwise leave it active for later tests.
  common::write_faults::set_injector(fail_claimed_removal);
  const FileDropOutcome outcome = consume("commune", drop("commune"));
  common::write_faults::set_injector(nullptr);
  EXPECT_EQ(outcome, FileDropOutcome::Continue);
  // The debt is recorded under the claimed path, not the announced one, because that is where the
  // file now lies.
  ASSERT_EQ(state_.turn.owed.drop_files.size(), 1u);
  const fs::path claimed = state_.turn.owed.drop_files[0];
  EXPECT_TRUE(fs::exists(claimed));
  EXPECT_EQ(leftovers(), std::vector<fs::path>{claimed});
  // A failed deletion comes after a turn that went well, so it must not be reported as a failed
  // claim, which would mean that the drop had not run.
  EXPECT_FALSE(state_.turn.claim_failed.has_value());
  EXPECT_EQ(drop_lines().back(),
            "[FILE-DROP] consumed kind=commune path=" + drop("commune").string() +
                " delete-failed err=Input/output error (os error 5); tried again before anything "
                "new is taken");
}

// A drop that cannot be claimed (its folder is read-only) does not run:
// the arm tells the loop to hold it, and once the claim goes through it
// runs once.
TEST_F(WrapperFileDropTest, ADropThatCannotBeClaimedDoesNotRun) {
  // A read-only mount refuses the rename even to root, whom permission bits would not stop. It is
  // mounted over the .claude directory before the drop is written there.
  testing_support::TmpfsMount mount(claude_dir_, "1m");
  if (!mount.ok()) {
    // Under CI a missing mount counts as a failure, so the case cannot silently drop out of the
    // runs there.
    if (testing_support::under_ci()) FAIL() << "cannot mount a tmpfs under CI=true";
    GTEST_SKIP() << "cannot mount a tmpfs here";
  }
  write_file(drop("commune"), "did things");
  ASSERT_TRUE(mount.set_read_only(true));
  fake_.queue(1, {{"stdout", "noted"}});
  EXPECT_EQ(consume("commune", drop("commune")), FileDropOutcome::Continue);
  // The arm returns Continue here as it does after a good turn, so this field is how the loop
  // learns that the drop has not been taken.
  ASSERT_TRUE(state_.turn.claim_failed.has_value());
  EXPECT_TRUE(state_.turn.claim_failed->starts_with("the drop " + drop("commune").string() +
                                                    " could not be claimed: "))
      << *state_.turn.claim_failed;
  EXPECT_EQ(fake_.call_count(), 0);
  EXPECT_EQ(read_file(drop("commune")), "did things");

  // Cleared by hand so that the check after the second consume shows what that call did and not
  // the earlier failure.
  state_.turn.claim_failed.reset();
  ASSERT_TRUE(mount.set_read_only(false));
  EXPECT_EQ(consume("commune", drop("commune")), FileDropOutcome::Continue);
  EXPECT_FALSE(state_.turn.claim_failed.has_value());
  // The first consume made no call, so the answer queued as number 1 was still waiting for this
  // one.
  EXPECT_EQ(fake_.call_count(), 1);
  EXPECT_FALSE(fs::exists(drop("commune")));
}

// Both the file and its folder are checked, because someone who can write in the folder could
// replace the file. A refusal comes before the claim, so text, name and place stay as they were.
TEST_F(WrapperFileDropTest, ADropOthersCouldWriteIsLeftAlone) {
  struct Case {
    std::string name;
    std::function<bool()> prepare;  // false: the case cannot be set up here
    std::string why;
  };
  // Changing the owner needs root, so those two rows test for it first and report false otherwise.
  // The id 65534 has to differ from the test's own, and the refusal prints it.
  const std::vector<Case> cases = {
      {"another user's drop",
       [&] { return ::geteuid() == 0 && ::chown(drop("commune").c_str(), 65534, 65534) == 0; },
       "file: it is owned by another user (uid 65534)"},
      {"a drop others can write", [&] { return ::chmod(drop("commune").c_str(), 0666) == 0; },
       "file: other users can write it"},
      {"a folder others can write in", [&] { return ::chmod(claude_dir_.c_str(), 0777) == 0; },
       "folder " + claude_dir_.string() + ": other users can write in it"},
      {"a folder of another user",
       [&] { return ::geteuid() == 0 && ::chown(claude_dir_.c_str(), 65534, 65534) == 0; },
       "folder " + claude_dir_.string() + ": it is owned by another user (uid 65534)"},
  };
  for (const auto& c : cases) {
    // Undoes what the previous row did to the folder. Otherwise its mode or owner could be refused
    // again, and the reason belonging to the current row would not appear.
    ASSERT_EQ(::chmod(claude_dir_.c_str(), 0755), 0);
    ASSERT_EQ(::chown(claude_dir_.c_str(), ::geteuid(), ::getegid()), 0);
    std::error_code ec;
    fs::remove(drop("commune"), ec);
    write_file(drop("commune"), "planted");
    // Passes over only this row; GTEST_SKIP would return from the test and lose the rows after it.
    if (!c.prepare()) {
      std::cout << "[  SKIPPED ] " << c.name << ": needs root\n";
      continue;
    }
    EXPECT_EQ(consume("commune", drop("commune")), FileDropOutcome::Continue) << c.name;
    EXPECT_EQ(drop_lines().back(), "[FILE-DROP] refused kind=commune path=" +
                                       drop("commune").string() + " (" + c.why + "); left alone")
        << c.name;
    EXPECT_EQ(read_file(drop("commune")), "planted") << c.name;
    EXPECT_TRUE(leftovers().empty()) << c.name;
  }
  ASSERT_EQ(::chmod(claude_dir_.c_str(), 0755), 0);
  // No row led to a turn, so the planted text did not reach the psyche.
  EXPECT_EQ(fake_.call_count(), 0);
}

}  // namespace
