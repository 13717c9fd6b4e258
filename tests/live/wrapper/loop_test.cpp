// The wrapper's loop driven through its collaborators: recorders for the
// inner poll, the turns and the other steps, a fake monotonic clock, and the
// real log, spool, ready file and marker deliveries. Each scenario compares
// the whole log, in which the recorders write their calls as "> ..." lines.
#include "live/wrapper/loop.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <deque>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "common/kivery.h"
#include "common/spool.h"
#include "kiv/event_chunk.h"
#include "kiv/event_envelope.h"
#include "live/wrapper/lifecycle.h"
#include "support/temp_home.h"

namespace fs = std::filesystem;
using namespace live::wrapper;
using testing_support::read_file;
using testing_support::write_file;
using Lines = std::vector<std::string>;
using std::chrono::seconds;

namespace {

const std::string kUuid = "12345678-1234-1234-1234-123456789012";
const std::string kTarget = "/opt/kiv-new/kiv";

// What one inner poll does.
struct PollStep {
  std::optional<PollOutput> result;  // nothing: the poll could not start
  bool remove_ready = false;         // the perch is stopped while it runs
  seconds advance{0};                // time that passes while it runs
};

PollStep blank() { return {PollOutput{0, ""}}; }
PollStep out(std::string text, std::int32_t code = 0) {
  return {PollOutput{code, std::move(text)}};
}
PollStep ready_gone(PollStep step) {
  step.remove_ready = true;
  return step;
}

// Thrown by a handoff that started its successor: in the real wrapper the
// process ends there.
struct HandedOver {};

class Recorder : public Collaborators {
 public:
  std::deque<PollStep> polls;
  std::optional<std::uint32_t> orphan_at_iteration;
  // Answers of handoff_available, in order; nothing once they run out.
  std::deque<std::optional<fs::path>> handoff_targets;
  bool repeat_handoff_target = false;  // the last answer stays
  bool handoff_starts = false;
  bool final_answer = true;
  std::function<FileDropOutcome(const std::string&)> drop_arm = [](const std::string&) {
    return FileDropOutcome::Miss;
  };
  std::function<std::optional<std::string>(const std::string&)> reply = [](const std::string&) {
    return std::optional<std::string>();
  };
  std::vector<Marker> markers;

  MonotonicClock::time_point mono{seconds(1000000)};
  Lines finals;   // deliveries given to final_session
  Lines resumed;  // deliveries given to resume_session_checked
  int orphan_checks = 0, echo_checks = 0, handoff_queries = 0, init_sessions = 0;
  fs::path ready;

  std::optional<PollOutput> run_inner_poll(WrapperState& s, bool as_handoff_child) override {
    log(s, as_handoff_child ? "> poll as handoff child" : "> poll");
    if (polls.empty()) {
      ADD_FAILURE() << "more inner polls than the scenario scripted";
      fs::remove(ready);
      return PollOutput{0, ""};
    }
    PollStep step = polls.front();
    polls.pop_front();
    if (step.remove_ready) fs::remove(ready);
    mono += step.advance;
    return step.result;
  }
  void init_session(WrapperState& s) override {
    s.session_uuid = "sess-" + std::to_string(++init_sessions);
    log(s, "> init_session");
  }
  std::optional<std::string> resume_session_checked(WrapperState& s,
                                                    const std::string& delivery) override {
    resumed.push_back(delivery);
    log(s, "> resume " + std::to_string(delivery.size()));
    return reply(delivery);
  }
  bool final_session(WrapperState& s, const std::string& delivery) override {
    finals.push_back(delivery);
    log(s, "> final_session " + std::to_string(delivery.size()));
    return final_answer;
  }
  void handle_pulse_trigger_recovery(WrapperState& s, const std::string& delivery) override {
    log(s, "> recovery " + std::to_string(delivery.size()));
  }
  std::vector<Marker> parse_markers(const std::string&) override { return markers; }
  void emit_inwrapper_boot(const std::string& self_id, const std::string& session_id) override {
    log(*state, "> emit_inwrapper_boot " + self_id + " " + session_id);
  }
  bool check_orphan(WrapperState& s) override {
    ++orphan_checks;
    return orphan_at_iteration == s.iteration;
  }
  void fire_echo_commune_if_due(WrapperState&) override { ++echo_checks; }
  void fire_echo_commune_force(WrapperState& s, const std::string& prior, bool forward,
                               const std::string& source) override {
    log(s, "> fire_force " + prior + " " + (forward ? "true" : "false") + " " + source);
  }
  FileDropOutcome handle_file_drop_arm(WrapperState& s, const std::string& delivery) override {
    const FileDropOutcome outcome = drop_arm(delivery);
    const char* names[] = {"Miss", "Continue", "BreakLoop"};
    log(s, std::string("> file_drop_arm ") + names[static_cast<int>(outcome)]);
    return outcome;
  }
  std::optional<fs::path> handoff_available() override {
    ++handoff_queries;
    if (handoff_targets.empty()) return std::nullopt;
    auto target = handoff_targets.front();
    if (!repeat_handoff_target || handoff_targets.size() > 1) handoff_targets.pop_front();
    return target;
  }
  void perform_wrapper_handoff(WrapperState& s, const fs::path& target) override {
    log(s, "> handoff " + target.string());
    if (handoff_starts) throw HandedOver{};
  }
  MonotonicClock::time_point monotonic_now() override { return mono; }
  std::int64_t wall_now_secs() override { return 1767225600; }
  void sleep_for(std::chrono::milliseconds d) override { mono += d; }

  const WrapperState* state = nullptr;
};

std::string msg(const std::string& from, const std::string& body) {
  return kiv::poll::format_event_line(from, body) + "\n";
}

// The lines as the inner poll prints an envelope longer than one line.
std::string chunked(const std::string& envelope) {
  std::string text;
  for (const auto& line :
       kiv::poll::chunk_if_oversized(envelope, kiv::poll::EVENT_LINE_THRESHOLD)) {
    text += line + "\n";
  }
  return text;
}

// Expected log pieces.
Lines start() {
  return {"wrapper started gen=3 session=t-psyche-3-00-00 handoff_hydrated=false",
          "> init_session"};
}
Lines iter(int n, bool child = false) {
  return {"poll iteration " + std::to_string(n) + " starting", "ready file exists: true",
          child ? "> poll as handoff child" : "> poll"};
}
std::string empty_line(int count) {
  return "poll returned empty stdout (consecutive_empty=" + std::to_string(count) +
         "/3, re-checking ready file and re-arming)";
}
std::string bytes(const std::string& s) {
  return "poll returned " + std::to_string(s.size()) + " bytes";
}
std::string size_of(const std::string& s) { return std::to_string(s.size()); }
const std::string kGoneAfterEmpty = "ready file gone after empty poll, exiting";
const std::string kDeferLine = "poll signaled HANDOFF_DEFER (exit=2) — running wrapper handoff";
const std::string kRaceLine =
    "HANDOFF wrapper (from defer): handoff_available now None — race? continuing";
std::string not_counted(int count) {
  return "poll deferred without a handoff, not counted (consecutive_empty=" +
         std::to_string(count) + "/3); next poll runs as handoff child";
}

Lines cat(std::initializer_list<Lines> parts) {
  Lines all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

class LoopTest : public testing_support::TempHomeTest {
 protected:
  LoopTest() {
    state.self_id = "t";
    state.psyche_id = "t-psyche";
    state.period = 1200;
    state.gen = 3;
    state.session_name = "t-psyche-3-00-00";
    state.log_path = root() / "wrapper.log";
    state.last_fresh_launch = rec.mono;
    rec.ready = common::kivery::ready_file("t-psyche");
    rec.state = &state;
    write_file(rec.ready, "");
  }

  // The log's lines, each checked for its "[HH:MM:SS] " stamp and then
  // given without it.
  Lines log_lines() {
    Lines lines;
    const std::string text = read_file(state.log_path);
    static const std::regex kStamped(R"(^\[\d\d:\d\d:\d\d\] (.*)$)");
    std::size_t begin = 0;
    while (begin < text.size()) {
      const auto nl = text.find('\n', begin);
      const std::string line = text.substr(begin, nl - begin);
      std::smatch m;
      EXPECT_TRUE(std::regex_match(line, m, kStamped)) << line;
      lines.push_back(m[1]);
      begin = nl == std::string::npos ? text.size() : nl + 1;
    }
    return lines;
  }

  // Pending bodies of a perch's spool with their senders, "from: body".
  Lines spooled(const std::string& id) {
    auto rows = common::spool::peek_all(id, common::kivery::kivery_dir());
    EXPECT_TRUE(rows.ok());
    Lines got;
    if (rows.ok()) {
      for (const auto& r : *rows) got.push_back(r.from_id + ": " + r.body);
    }
    return got;
  }

  void expect_run(LoopEnd end, const Lines& log) {
    EXPECT_EQ(run(state, rec), end);
    EXPECT_EQ(log_lines(), log);
    EXPECT_TRUE(rec.polls.empty()) << "scripted polls left over";
    // The clean-up ran: the psyche's perch is down.
    EXPECT_FALSE(fs::exists(rec.ready));
  }

  WrapperState state;
  Recorder rec;
};

TEST_F(LoopTest, ThreeBlankPollsEndTheLoopAsBackstop) {
  rec.polls = {blank(), blank(), blank()};
  expect_run(LoopEnd::TooManyEmptyPolls,
             cat({start(),
                  iter(1),
                  {empty_line(1)},
                  iter(2),
                  {empty_line(2)},
                  iter(3),
                  {empty_line(3),
                   "poll returned empty stdout too many times in a row, exiting loop as safety "
                   "backstop"}}));
  struct stat st {};
  ASSERT_EQ(::stat(state.log_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(LoopTest, DeliveryResetsTheBlankCount) {
  const std::string m = msg("alice", "hi");
  rec.polls = {blank(), blank(), out(m), blank(), blank(), ready_gone(out(m))};
  const Lines handled = {bytes(m), "> file_drop_arm Miss", "> resume " + size_of(m)};
  expect_run(LoopEnd::ReadyGoneAfterTurn, cat({start(),
                                               iter(1),
                                               {empty_line(1)},
                                               iter(2),
                                               {empty_line(2)},
                                               iter(3),
                                               handled,
                                               iter(4),
                                               {empty_line(1)},
                                               iter(5),
                                               {empty_line(2)},
                                               iter(6),
                                               handled}));
}

TEST_F(LoopTest, ReadyFileGoneBeforeThePoll) {
  fs::remove(rec.ready);
  expect_run(LoopEnd::ReadyGoneBeforePoll,
             cat({start(),
                  {"poll iteration 1 starting", "ready file exists: false",
                   "ready file gone before poll, exiting"}}));
}

TEST_F(LoopTest, ReadyFileGoneAfterABlankPoll) {
  rec.polls = {ready_gone(blank())};
  expect_run(LoopEnd::ReadyGoneAfterEmptyPoll,
             cat({start(), iter(1), {empty_line(1), kGoneAfterEmpty}}));
}

TEST_F(LoopTest, PollThatCannotStartEndsTheLoop) {
  rec.polls = {PollStep{std::nullopt}};
  expect_run(LoopEnd::PollNotStarted, cat({start(), iter(1)}));
}

TEST_F(LoopTest, OrphanEndsTheLoopBeforeAnythingElseOfItsRound) {
  const std::string m = msg("alice", "hi");
  rec.orphan_at_iteration = 2;
  rec.polls = {out(m)};
  expect_run(LoopEnd::OrphanConfirmed,
             cat({start(),
                  iter(1),
                  {bytes(m), "> file_drop_arm Miss", "> resume " + size_of(m)},
                  {"poll iteration 2 starting", "orphan confirmed, breaking inner-poll loop"}}));
  EXPECT_EQ(rec.orphan_checks, 2);
  EXPECT_EQ(rec.echo_checks, 1);
  EXPECT_EQ(rec.handoff_queries, 1);
}

TEST_F(LoopTest, DeferredHandoffWithADeliveryIsTriedThenTheDeliveryHandled) {
  const std::string m = msg("alice", "hi");
  rec.handoff_targets = {std::nullopt, fs::path(kTarget)};
  rec.polls = {ready_gone(out(m, 2))};
  expect_run(
      LoopEnd::ReadyGoneAfterTurn,
      cat({start(),
           iter(1),
           {kDeferLine, "HANDOFF wrapper (from defer): target=" + kTarget, "> handoff " + kTarget,
            "HANDOFF wrapper (from defer): spawn failed, continuing as self", bytes(m),
            "> file_drop_arm Miss", "> resume " + size_of(m)}}));
}

TEST_F(LoopTest, BlankDeferralWithoutTargetIsNotCountedAndTheNextPollCannotDefer) {
  // The backstop needs three real blanks; the deferral between them does
  // not count.
  rec.polls = {blank(), out({}, 2), blank(), blank()};
  expect_run(LoopEnd::TooManyEmptyPolls,
             cat({start(),
                  iter(1),
                  {empty_line(1)},
                  iter(2),
                  {kDeferLine, kRaceLine, not_counted(1)},
                  iter(3, true),
                  {empty_line(2)},
                  iter(4),
                  {empty_line(3),
                   "poll returned empty stdout too many times in a row, exiting loop as safety "
                   "backstop"}}));
}

TEST_F(LoopTest, ExitTwoOfAPollThatCouldNotDeferCounts) {
  rec.polls = {out({}, 2), ready_gone(out("\n  \n", 2))};
  expect_run(LoopEnd::ReadyGoneAfterEmptyPoll,
             cat({start(),
                  iter(1),
                  {kDeferLine, kRaceLine, not_counted(0)},
                  iter(2, true),
                  {kDeferLine, kRaceLine, empty_line(1), kGoneAfterEmpty}}));
}

TEST_F(LoopTest, FiveDeferralsToATargetThatCannotStartLeaveTheLoopRunning) {
  const std::string m = msg("alice", "hi");
  rec.handoff_targets = {fs::path(kTarget)};
  rec.repeat_handoff_target = true;
  for (int i = 0; i < 5; ++i) {
    rec.polls.push_back(out({}, 2));
    rec.polls.push_back(i < 4 ? out(m) : ready_gone(out(m)));
  }
  const Lines round_start_failed = {
      "HANDOFF wrapper: new target=" + kTarget, "> handoff " + kTarget,
      "HANDOFF wrapper: spawn failed, continuing as self", "ready file exists: true"};
  Lines want = start();
  for (int i = 0; i < 5; ++i) {
    want = cat(
        {want,
         {"poll iteration " + std::to_string(2 * i + 1) + " starting"},
         round_start_failed,
         {"> poll", kDeferLine, "HANDOFF wrapper (from defer): target=" + kTarget,
          "> handoff " + kTarget, "HANDOFF wrapper (from defer): spawn failed, continuing as self",
          not_counted(0)},
         {"poll iteration " + std::to_string(2 * i + 2) + " starting"},
         round_start_failed,
         {"> poll as handoff child", bytes(m), "> file_drop_arm Miss", "> resume " + size_of(m)}});
  }
  expect_run(LoopEnd::ReadyGoneAfterTurn, want);
}

TEST_F(LoopTest, HandoffThatStartsItsSuccessorEndsWithoutCleanUp) {
  rec.handoff_targets = {fs::path(kTarget)};
  rec.handoff_starts = true;
  EXPECT_THROW(run(state, rec), HandedOver);
  EXPECT_EQ(log_lines(), cat({start(),
                              {"poll iteration 1 starting",
                               "HANDOFF wrapper: new target=" + kTarget, "> handoff " + kTarget}}));
  EXPECT_TRUE(fs::exists(rec.ready));
}

TEST_F(LoopTest, InitSignoffGoesToTheFinalTurnOnly) {
  // Its final commune mentions a FIRE message and a file drop: neither arm
  // sees it.
  const std::string signoff =
      R"(<EVENT type="init_signoff" timestamp="2026-05-16T00:52:00-07:00" machine="m" project="p">)"
      "Signoff initiated by Self<br><br>FINAL COMMUNE:<br>FIRE_ECHO_COMMUNE_NOW prior_session=" +
      kUuid + " forward_to_self=true source=clear type=\"file_drop\"</EVENT>\n";
  rec.drop_arm = [](const std::string&) { return FileDropOutcome::Continue; };
  rec.polls = {out(signoff)};
  expect_run(LoopEnd::Signoff,
             cat({start(), iter(1), {bytes(signoff), "> final_session " + size_of(signoff)}}));
  EXPECT_TRUE(rec.resumed.empty());
}

TEST_F(LoopTest, FinalTurnThatAnswersFalseLetsTheRoundGoOn) {
  const std::string signoff = R"(<EVENT type="init_signoff" timestamp="t">x</EVENT>)";
  rec.final_answer = false;
  rec.polls = {ready_gone(out(signoff))};
  expect_run(LoopEnd::ReadyGoneAfterTurn,
             cat({start(),
                  iter(1),
                  {bytes(signoff), "> final_session " + size_of(signoff), "> file_drop_arm Miss",
                   "> resume " + size_of(signoff)}}));
}

TEST_F(LoopTest, FireMessageIsHandledWithoutATurn) {
  const std::string fire = msg(
      "t", "FIRE_ECHO_COMMUNE_NOW prior_session=" + kUuid + " forward_to_self=true source=clear");
  rec.polls = {out(fire), ready_gone(blank())};
  expect_run(
      LoopEnd::ReadyGoneAfterEmptyPoll,
      cat({start(),
           iter(1),
           {bytes(fire), "[FIRE-EC] received FIRE_ECHO_COMMUNE_NOW control message",
            "[FIRE-EC] dispatching: prior_session=" + kUuid + " forward_to_self=true source=clear",
            "> fire_force " + kUuid + " true clear"},
           iter(2),
           {empty_line(1), kGoneAfterEmpty}}));
}

TEST_F(LoopTest, FireMessageThatDoesNotParseReachesThePsyche) {
  const std::string fire =
      msg("t", "FIRE_ECHO_COMMUNE_NOW prior_session=not-a-uuid forward_to_self=true source=clear");
  rec.polls = {ready_gone(out(fire))};
  expect_run(LoopEnd::ReadyGoneAfterTurn,
             cat({start(),
                  iter(1),
                  {bytes(fire), "[FIRE-EC] received FIRE_ECHO_COMMUNE_NOW control message",
                   "[FIRE-EC] payload parse failed (body_len=" + size_of(fire) +
                       "); falling through to MSG dispatch",
                   "> file_drop_arm Miss", "> resume " + size_of(fire)}}));
}

TEST_F(LoopTest, FileDropOutcomes) {
  const std::string drop =
      kiv::poll::compose_file_drop_event("commune", "/p/.claude/t-commune.md", "t") + "\n";
  struct Case {
    FileDropOutcome outcome;
    std::vector<PollStep> polls;
    LoopEnd end;
    Lines after_poll;
  };
  const Case cases[] = {
      {FileDropOutcome::Continue,
       {out(drop), ready_gone(blank())},
       LoopEnd::ReadyGoneAfterEmptyPoll,
       cat({{bytes(drop), "> file_drop_arm Continue"}, iter(2), {empty_line(1), kGoneAfterEmpty}})},
      {FileDropOutcome::BreakLoop,
       {out(drop)},
       LoopEnd::SignoffFileDrop,
       {bytes(drop), "> file_drop_arm BreakLoop",
        "file_drop signoff teardown — breaking inner-poll loop"}},
      {FileDropOutcome::Miss,
       {ready_gone(out(drop))},
       LoopEnd::ReadyGoneAfterTurn,
       {bytes(drop), "> file_drop_arm Miss", "> resume " + size_of(drop)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.outcome));
    fs::remove(state.log_path);
    write_file(rec.ready, "");
    state.iteration = 0;
    rec.drop_arm = [&c](const std::string& d) {
      return d.starts_with("<EVENT type=\"file_drop\"") ? c.outcome : FileDropOutcome::Miss;
    };
    rec.polls.assign(c.polls.begin(), c.polls.end());
    rec.init_sessions = 0;
    expect_run(c.end, cat({start(), iter(1), c.after_poll}));
  }
}

TEST_F(LoopTest, PulseWithoutReplyIsRecovered) {
  const std::string pulse = "\n   PULSE_TRIGGER (2026-05-14T00:00:00Z)\n";
  const std::string mid_line = "note: PULSE_TRIGGER (2026-05-14T00:00:00Z)\n";
  const std::string lower = "pulse_trigger (2026-05-14T00:00:00Z)\n";
  rec.polls = {out(pulse), out(mid_line), ready_gone(out(lower))};
  expect_run(LoopEnd::ReadyGoneAfterTurn,
             cat({start(),
                  iter(1),
                  {bytes(pulse), "> file_drop_arm Miss", "> resume " + size_of(pulse),
                   "> recovery " + size_of(pulse)},
                  iter(2),
                  {bytes(mid_line), "> file_drop_arm Miss", "> resume " + size_of(mid_line)},
                  iter(3),
                  {bytes(lower), "> file_drop_arm Miss", "> resume " + size_of(lower)}}));
}

TEST_F(LoopTest, PulseWithReplyIsNotRecovered) {
  const std::string pulse = "PULSE_TRIGGER (2026-05-14T00:00:00Z)\n";
  rec.reply = [](const std::string&) { return std::optional<std::string>("ok"); };
  rec.polls = {ready_gone(out(pulse))};
  expect_run(LoopEnd::ReadyGoneAfterTurn,
             cat({start(),
                  iter(1),
                  {bytes(pulse), "> file_drop_arm Miss", "> resume " + size_of(pulse)}}));
}

TEST_F(LoopTest, MarkersAreRoutedInOrder) {
  const std::string m = msg("alice", "question");
  rec.reply = [](const std::string&) { return std::optional<std::string>("the reply"); };
  rec.markers = {{"REPLY", "to alice"},
                 {"NOTIFY", "to self"},
                 {"reply", "lower"},
                 {"BOGUS", "x"},
                 {"REPLY", "second"}};
  rec.polls = {ready_gone(out(m))};
  expect_run(LoopEnd::ReadyGoneAfterTurn,
             cat({start(),
                  iter(1),
                  {bytes(m), "> file_drop_arm Miss", "> resume " + size_of(m),
                   "[MARKER] REPLY to alice: 8 chars", "[MARKER] NOTIFY to t: 7 chars",
                   "[MARKER] unknown marker type: reply", "[MARKER] unknown marker type: BOGUS",
                   "[MARKER] REPLY to alice: 6 chars"}}));
  EXPECT_EQ(spooled("alice"), (Lines{"t-psyche: to alice", "t-psyche: second"}));
  EXPECT_EQ(spooled("t"), (Lines{"t-psyche: to self"}));
}

TEST_F(LoopTest, DailyRefreshComesAfterMoreThanADay) {
  state.last_fresh_launch = rec.mono - DAILY_REFRESH_INTERVAL;  // exactly a day: not yet
  rec.polls = {PollStep{PollOutput{0, ""}, false, seconds(1)}, ready_gone(blank())};
  expect_run(
      LoopEnd::ReadyGoneAfterEmptyPoll,
      cat({start(),
           iter(1),
           {empty_line(1)},
           {"poll iteration 2 starting", "ready file exists: true",
            "24h daily refresh: starting fresh session (re-injecting psyche.md)", "> init_session",
            "> emit_inwrapper_boot t sess-2", "> poll", empty_line(2), kGoneAfterEmpty}}));
  EXPECT_EQ(rec.init_sessions, 2);
  EXPECT_EQ(state.session_uuid, "sess-2");
  EXPECT_EQ(state.gen, 3u);
  EXPECT_EQ(state.last_fresh_launch, rec.mono);
}

TEST_F(LoopTest, HydratedStartKeepsItsSessionAndDrainsStaleSignoffs) {
  state.hydrated_from_handoff = true;
  state.session_uuid = "sess-0";
  ASSERT_TRUE(common::spool::spool_message(
                  "t-psyche", "", R"(<EVENT type="init_signoff" timestamp="t">old</EVENT>)",
                  common::kivery::kivery_dir())
                  .ok());
  rec.polls = {ready_gone(blank())};
  expect_run(LoopEnd::ReadyGoneAfterEmptyPoll,
             cat({{"wrapper started gen=3 session=t-psyche-3-00-00 handoff_hydrated=true",
                   "HANDOFF: skipping init_session, rehydrated from wrapper-state.json",
                   "discarded 1 stale INIT_SIGNOFF(s) from spool for t-psyche"},
                  iter(1),
                  {empty_line(1), kGoneAfterEmpty}}));
  EXPECT_EQ(rec.init_sessions, 0);
  EXPECT_EQ(state.session_uuid, "sess-0");
}

// Deliveries longer than one EVENT line arrive as EVENT-PART groups; the
// arms and the turn see the envelope whole.

TEST_F(LoopTest, ChunkedSignoffWithALongFinalCommuneEndsAfterOneFinalTurn) {
  const std::string envelope =
      R"(<EVENT type="init_signoff" timestamp="2026-05-16 00:52:00 PDT" machine="m" project="p">)"
      "Signoff initiated by Self<br><br>FINAL COMMUNE:<br>" +
      std::string(1024, 'c') + "</EVENT>";
  const std::string printed = chunked(envelope);
  ASSERT_GT(std::count(printed.begin(), printed.end(), '\n'), 2);
  rec.polls = {out(printed)};
  expect_run(
      LoopEnd::Signoff,
      cat({start(), iter(1), {bytes(printed), "> final_session " + size_of(envelope + "\n")}}));
  EXPECT_EQ(rec.finals, (Lines{envelope + "\n"}));
}

TEST_F(LoopTest, ChunkedFileDropReachesTheDropArm) {
  // An announcement with a long path and a body: longer than one line, so
  // the inner poll prints it in parts.
  const std::string bare = kiv::poll::compose_file_drop_event(
      "signoff", "/home/u/" + std::string(150, 'p') + "/.claude/t-signoff.md", "t");
  const std::string envelope = bare.substr(0, bare.size() - std::string("</EVENT>").size()) +
                               std::string(600, 'b') + "</EVENT>";
  const std::string printed = chunked(envelope);
  ASSERT_NE(printed, envelope + "\n");
  rec.drop_arm = [&](const std::string& d) {
    return d == envelope + "\n" ? FileDropOutcome::BreakLoop : FileDropOutcome::Miss;
  };
  rec.polls = {out(printed)};
  expect_run(LoopEnd::SignoffFileDrop,
             cat({start(),
                  iter(1),
                  {bytes(printed), "> file_drop_arm BreakLoop",
                   "file_drop signoff teardown — breaking inner-poll loop"}}));
}

TEST_F(LoopTest, ReplyToAChunkedMessageReachesItsSender) {
  const std::string envelope = kiv::poll::format_event_line("alice", std::string(900, 'q'));
  const std::string printed = chunked(envelope);
  rec.reply = [](const std::string&) { return std::optional<std::string>("r"); };
  rec.markers = {{"REPLY", "answer"}};
  rec.polls = {ready_gone(out(printed))};
  expect_run(LoopEnd::ReadyGoneAfterTurn,
             cat({start(),
                  iter(1),
                  {bytes(printed), "> file_drop_arm Miss", "> resume " + size_of(envelope + "\n"),
                   "[MARKER] REPLY to alice: 6 chars"}}));
  EXPECT_EQ(spooled("alice"), (Lines{"t-psyche: answer"}));
}

TEST_F(LoopTest, ReplyToTheEchoCommuneGoesToTheSelf) {
  const std::string echo =
      R"(<EVENT type="echo_commune" from="t-psyche" session="s">brief</EVENT>)" + std::string("\n");
  rec.reply = [](const std::string&) { return std::optional<std::string>("r"); };
  rec.markers = {{"REPLY", "noted"}};
  rec.polls = {ready_gone(out(echo))};
  expect_run(LoopEnd::ReadyGoneAfterTurn,
             cat({start(),
                  iter(1),
                  {bytes(echo), "> file_drop_arm Miss", "> resume " + size_of(echo),
                   "[MARKER] REPLY to t: 5 chars"}}));
  EXPECT_EQ(spooled("t"), (Lines{"t-psyche: noted"}));
  EXPECT_TRUE(spooled("t-psyche").empty());
}

TEST(ReplyTarget, SenderOnlyWhenAValidOtherId) {
  WrapperState state;
  state.self_id = "t";
  state.psyche_id = "t-psyche";
  const std::pair<std::string, std::string> cases[] = {
      {R"(<EVENT type="msg" from="alice">x</EVENT>)", "alice"},
      {R"(<EVENT type="msg" from="t">x</EVENT>)", "t"},
      {R"(<EVENT type="echo_commune" from="t-psyche">x</EVENT>)", "t"},
      {R"(<EVENT type="msg" from="a&amp;b">x</EVENT>)", "t"},
      {R"(<EVENT type="msg" from="../../etc">x</EVENT>)", "t"},
      {R"(<EVENT type="msg" from="">x</EVENT>)", "t"},
      {R"(<EVENT type="commune" timestamp="ts">x</EVENT>)", "t"},
      {"PULSE_TRIGGER (2026-05-14T00:00:00Z)", "t"},
      {"", "t"},
  };
  for (const auto& [delivery, target] : cases) {
    EXPECT_EQ(reply_target(state, delivery), target) << delivery;
  }
}

TEST(PulseTest, AnyLineThatBeginsWithTheTokenAfterWhiteSpace) {
  const std::pair<std::string, bool> cases[] = {
      {"PULSE_TRIGGER (2026-05-14T00:00:00Z)", true},
      {"PULSE_TRIGGER", true},
      {"first line\n \t PULSE_TRIGGER (2026-05-14T00:00:00Z)\n", true},
      {"\xE3\x80\x80PULSE_TRIGGER", true},  // ideographic space before it
      {"x PULSE_TRIGGER", false},
      {"pulse_trigger", false},
      {"PULSE_TRIGGE", false},
      {"", false},
  };
  for (const auto& [delivery, want] : cases) EXPECT_EQ(is_pulse(delivery), want) << delivery;
}

TEST_F(LoopTest, MarkerDeliveryThatStopsFatallyEndsOnlyItself) {
  write_file(root() / "not-a-dir", "");
  env_.set("NUQ_HOME", (root() / "not-a-dir" / "home").string());
  route_markers(state, msg("alice", "q"), {{"REPLY", "a"}, {"NOTIFY", "b"}});
  EXPECT_EQ(log_lines(),
            (Lines{"[MARKER] REPLY to alice: 1 chars", "[MARKER] NOTIFY to t: 1 chars"}));
}

}  // namespace
