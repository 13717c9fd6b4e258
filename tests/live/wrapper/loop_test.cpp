// The wrapper's loop driven through its collaborators: recorders for the
// inner poll, the turns and the other steps, a fake monotonic clock, and the
// real log, spool, ready file and marker deliveries. Each scenario compares
// the whole log, in which the recorders write their calls as "> ..." lines.
#include "live/wrapper/loop.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <deque>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "common/home/kivery.h"
#include "common/home/perch.h"
#include "common/messaging/spool.h"
#include "common/platform/file_lock.h"
#include "common/platform/write_faults.h"
#include "common/wrapper_shared/psyche_hold.h"
#include "common/wrapper_shared/taken_inputs.h"
#include "kiv/event_chunk.h"
#include "kiv/event_envelope.h"
#include "live/wrapper/input_files.h"
#include "live/wrapper/lifecycle.h"
#include "support/temp_home.h"

namespace fs = std::filesystem;
using namespace live::wrapper;
using testing_support::read_file;
using testing_support::write_file;
using Lines = std::vector<std::string>;
using std::chrono::seconds;
using namespace std::chrono_literals;

namespace {

const std::string kUuid = "12345678-1234-1234-1234-123456789012";
const std::string kTarget = "/opt/kiv-new/kiv";

// What one inner poll does.
struct PollStep {
  std::optional<PollOutput> result;  // nothing: the poll could not start
  bool remove_ready = false;         // the perch is stopped while it runs
  seconds advance{0};                // time that passes while it runs
  bool stop = false;                 // a stop is asked for while it runs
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
  // How many of the next turns fail (a non-zero exit, a kill, the limit).
  int failing_turns = 0;
  // How many of the next turns fail for a cause that trying again cannot
  // cure (before the failing ones).
  int faulty_turns = 0;
  // How many of the next turns a stop from outside ends (before the
  // failing ones).
  int stopped_turns = 0;
  std::vector<std::chrono::milliseconds> sleeps;
  // The round at which the Self turns out gone after a signoff that waited
  // in the spool, and that final turn's input.
  std::optional<std::uint32_t> signed_off_at_iteration;
  std::string waiting_signoff;
  std::vector<Marker> markers;
  // What happens while the fresh session's first turn runs.
  std::function<void()> on_init_session;
  // The fault each fresh session's first turn meets, if any.
  std::optional<common::turn_fault::TurnFault> init_fault;
  // What happens at each sleep of the loop.
  std::function<void()> on_sleep;
  // What a test saw at those sleeps.
  std::vector<std::optional<std::string>> shown;
  // What happens as each ordinary turn begins.
  std::function<void()> on_resume;
  // Whether a stop from outside has been asked for.
  bool stop = false;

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
    if (step.stop) stop = true;
    mono += step.advance;
    return step.result;
  }
  // The end of a turn whose program ran.
  static TurnEnd ran(std::int32_t exit_code, bool stopped = false,
                     std::optional<common::turn_fault::TurnFault> fault = std::nullopt) {
    TurnEnd end;
    end.ran = true;
    end.exit_code = exit_code;
    end.stopped = stopped;
    end.fault = std::move(fault);
    return end;
  }
  TurnEnd init_session(WrapperState& s) override {
    s.session_uuid = "sess-" + std::to_string(++init_sessions);
    log(s, "> init_session");
    if (on_init_session) on_init_session();
    return init_fault ? ran(1, false, init_fault) : ran(0);
  }
  TurnOutcome resume_session_checked(WrapperState& s, const std::string& delivery) override {
    resumed.push_back(delivery);
    log(s, "> resume " + std::to_string(delivery.size()));
    if (on_resume) on_resume();
    if (faulty_turns > 0) {
      --faulty_turns;
      return {std::nullopt,
              ran(1, false, common::turn_fault::TurnFault{"Invalid API key", "log in"})};
    }
    if (stopped_turns > 0) {
      --stopped_turns;
      return {std::nullopt, ran(-1, true)};
    }
    if (failing_turns > 0) {
      --failing_turns;
      return {std::nullopt, ran(1)};
    }
    return {reply(delivery), ran(0)};
  }
  bool final_session(WrapperState& s, const std::string& delivery) override {
    finals.push_back(delivery);
    log(s, "> final_session " + std::to_string(delivery.size()));
    return final_answer;
  }
  // What the pulse recovery answers.
  PulseRecovery recovery;
  PulseRecovery handle_pulse_trigger_recovery(WrapperState& s,
                                              const std::string& delivery) override {
    log(s, "> recovery " + std::to_string(delivery.size()));
    return recovery;
  }
  std::vector<Marker> parse_markers(const std::string&) override { return markers; }
  void emit_inwrapper_boot(const std::string& self_id, const std::string& session_id) override {
    log(*state, "> emit_inwrapper_boot " + self_id + " " + session_id);
  }
  OrphanVerdict check_orphan(WrapperState& s) override {
    ++orphan_checks;
    if (signed_off_at_iteration == s.iteration) {
      return {OrphanVerdict::Kind::SignedOff, waiting_signoff};
    }
    if (orphan_at_iteration != s.iteration) return {};
    return {OrphanVerdict::Kind::SelfGone, {}};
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
  void sleep_for(std::chrono::milliseconds d) override {
    sleeps.push_back(d);
    mono += d;
    if (on_sleep) on_sleep();
  }

  bool stop_requested() override { return stop; }

  const WrapperState* state = nullptr;
};

std::string msg(const std::string& from, const std::string& body) {
  return kiv::poll::format_event_line("t-psyche", from, body) + "\n";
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

// The log's lines, each checked for its "[HH:MM:SS] " stamp and then given
// without it.
Lines log_lines(const fs::path& path) {
  Lines lines;
  const std::string text = read_file(path);
  static const std::regex kStamped(R"(^\[\d\d:\d\d:\d\d\] (.*)$)");
  std::size_t begin = 0;
  while (begin < text.size()) {
    const auto nl = text.find('\n', begin);
    const std::string line = text.substr(begin, nl - begin);
    std::smatch m;
    if (line.starts_with(">>>  ")) {
      lines.push_back(line);  // a block's line carries no time
    } else {
      EXPECT_TRUE(std::regex_match(line, m, kStamped)) << line;
      lines.push_back(m[1]);
    }
    begin = nl == std::string::npos ? text.size() : nl + 1;
  }
  return lines;
}

// Pending rows of a perch's spool as "from: body".
Lines spooled(const std::string& id) {
  auto rows = common::spool::peek_all(id, common::kivery::kivery_dir());
  EXPECT_TRUE(rows.ok());
  Lines got;
  if (rows.ok()) {
    for (const auto& r : *rows) got.push_back(r.from_id + ": " + r.body);
  }
  return got;
}

std::optional<std::string> reply_of(const std::string&) { return std::string("the reply"); }

FileDropOutcome drop_when_announced(const std::string& delivery, FileDropOutcome outcome) {
  return delivery.starts_with("<EVENT type=\"file_drop\"") ? outcome : FileDropOutcome::Miss;
}

// One run of the loop: how the collaborators behave, how the loop ends, its
// whole log, and what else must hold afterwards.
struct Scenario {
  std::string name;
  std::function<void(Recorder&, WrapperState&)> setup;
  LoopEnd end;
  Lines log;
  std::function<void(const Recorder&, const WrapperState&)> check = nullptr;
};

std::vector<Scenario> scenarios() {
  const std::string m = msg("alice", "hi");
  const Lines handled_m = {bytes(m), "> file_drop_arm Miss", "> resume " + size_of(m)};
  const std::string backstop =
      "poll returned empty stdout too many times in a row, exiting loop as safety backstop";
  const std::string signoff =
      R"(<EVENT type="init_signoff" timestamp="2026-05-16T00:52:00-07:00" machine="m" project="p">)"
      "Signoff initiated by Self<br><br>FINAL COMMUNE:<br>FIRE_ECHO_COMMUNE_NOW prior_session=" +
      kUuid + " forward_to_self=true source=clear type=\"file_drop\"</EVENT>\n";
  const std::string plain_signoff =
      R"(<EVENT type="init_signoff" timestamp="t">Signoff initiated by Self</EVENT>)" +
      std::string("\n");
  const std::string fire = msg(
      "t", "FIRE_ECHO_COMMUNE_NOW prior_session=" + kUuid + " forward_to_self=true source=clear");
  const std::string bad_fire =
      msg("t", "FIRE_ECHO_COMMUNE_NOW prior_session=not-a-uuid forward_to_self=true source=clear");
  const std::string drop =
      kiv::poll::compose_file_drop_event("commune", "/p/.claude/t-commune.md", "t") + "\n";
  const std::string pulse = "\n   PULSE_TRIGGER (2026-05-14T00:00:00Z)\n";
  const std::string mid_line = "note: PULSE_TRIGGER (2026-05-14T00:00:00Z)\n";
  const std::string lower = "pulse_trigger (2026-05-14T00:00:00Z)\n";
  const std::string question = msg("alice", "question");
  const std::string stale_old = R"(<EVENT type="stale_signoff" timestamp="t">old</EVENT>)";
  const Lines handoff_failed = {"HANDOFF wrapper: new target=" + kTarget, "> handoff " + kTarget,
                                "HANDOFF wrapper: spawn failed, continuing as self"};
  const Lines defer_failed = {kDeferLine, "HANDOFF wrapper (from defer): target=" + kTarget,
                              "> handoff " + kTarget,
                              "HANDOFF wrapper (from defer): spawn failed, continuing as self"};

  // Long deliveries, printed as EVENT-PART groups.
  const std::string long_signoff =
      R"(<EVENT type="init_signoff" timestamp="2026-05-16 00:52:00 PDT" machine="m" project="p">)"
      "Signoff initiated by Self<br><br>FINAL COMMUNE:<br>" +
      std::string(1024, 'c') + "</EVENT>";
  // An announcement with a long path and a body.
  const std::string bare_drop = kiv::poll::compose_file_drop_event(
      "signoff", "/home/u/" + std::string(150, 'p') + "/.claude/t-signoff.md", "t");
  const std::string long_drop =
      bare_drop.substr(0, bare_drop.size() - 8) + std::string(600, 'b') + "</EVENT>";
  const std::string long_msg =
      kiv::poll::format_event_line("t-psyche", "alice", std::string(900, 'q'));
  const std::string echo =
      R"(<EVENT type="echo_commune" from="t-psyche" session="s">brief</EVENT>)" + std::string("\n");

  // Five deferrals to a target that cannot start, each followed by a
  // delivery: the loop is still running after all of them.
  Lines five_deferrals = start();
  for (int i = 0; i < 5; ++i) {
    five_deferrals =
        cat({five_deferrals,
             {"poll iteration " + std::to_string(2 * i + 1) + " starting"},
             handoff_failed,
             {"ready file exists: true", "> poll"},
             defer_failed,
             {not_counted(0), "poll iteration " + std::to_string(2 * i + 2) + " starting"},
             handoff_failed,
             {"ready file exists: true", "> poll as handoff child"},
             handled_m});
  }

  // A failed turn's input, run again in place of the poll.
  const auto failed = [](const std::string& d, int attempt) {
    return "[RETRY] turn failed (attempt " + std::to_string(attempt) + "/3); its input (" +
           size_of(d) + " bytes) waits for the next round";
  };
  const auto retried = [](const std::string& d, int round, int attempt) {
    return Lines{"poll iteration " + std::to_string(round) + " starting", "ready file exists: true",
                 "[RETRY] running the input of a failed turn again (attempt " +
                     std::to_string(attempt) + "/3, " + size_of(d) + " bytes)",
                 "> file_drop_arm Miss", "> resume " + size_of(d)};
  };
  // The log of three turns on `m`, the first two of which failed.
  const Lines three_turns =
      cat({handled_m, {failed(m, 1)}, retried(m, 2, 2), {failed(m, 2)}, retried(m, 3, 3)});
  const auto dropped = [](const std::string& d) {
    return Lines{"[RETRY] input of a turn that failed 3 time(s), " + size_of(d) + " bytes:",
                 ">>>  " + d.substr(0, d.size() - 1),
                 "[RETRY] dropped that input after 3 failed turn(s)"};
  };
  // A turn a stop ended, then the round that runs its input again.
  const auto stopped_round = [](const std::string& d) {
    return Lines{"> file_drop_arm Miss", "> resume " + size_of(d),
                 "[RETRY] turn ended by a stop from outside, not counted; its input (" +
                     size_of(d) + " bytes) waits for the next round"};
  };
  const auto rerun = [](const std::string&, int round) {
    return Lines{"poll iteration " + std::to_string(round) + " starting",
                 "ready file exists: true"};
  };
  const auto cursor = [] { return common::kivery::read_last_commune_epoch("t"); };
  // Communes as `live commune` sends them: written 2025-12-31T16:00:00Z, and
  // one stamped after the recorder's now (2026-01-01T00:00:00Z).
  const std::string commune =
      R"(<EVENT type="commune" timestamp="2025-12-31 08:00:00 PST" machine="m" project="p">)"
      "split the parser</EVENT>\n";
  const std::string future_commune =
      R"(<EVENT type="commune" timestamp="2030-01-01 00:00:00 PST" machine="m" project="p">)"
      "later</EVENT>\n";

  return {
      {"a failed turn's input is run again in place of the next poll until a turn goes well",
       [m](Recorder& r, WrapperState&) {
         r.failing_turns = 2;
         r.polls = {out(m), ready_gone(blank())};
       },
       LoopEnd::ReadyGoneAfterEmptyPoll,
       cat({start(), iter(1), three_turns, iter(4), {empty_line(1), kGoneAfterEmpty}}),
       [m](const Recorder& r, const WrapperState&) {
         EXPECT_EQ(r.resumed, (Lines{m, m, m}));
         EXPECT_FALSE(fs::exists(pending_turn_path("t-psyche")));
       }},
      {"an input whose three turns fail is logged whole and dropped",
       [m](Recorder& r, WrapperState&) {
         r.failing_turns = 3;
         r.polls = {out(m), ready_gone(blank())};
       },
       LoopEnd::ReadyGoneAfterEmptyPoll,
       cat({start(), iter(1), three_turns, dropped(m), iter(4), {empty_line(1), kGoneAfterEmpty}}),
       [](const Recorder&, const WrapperState&) {
         EXPECT_FALSE(fs::exists(pending_turn_path("t-psyche")));
       }},
      {"a failed pulse keeps nothing: the next pulse comes by itself",
       [pulse](Recorder& r, WrapperState&) {
         r.failing_turns = 1;
         r.polls = {out(pulse), ready_gone(blank())};
       },
       LoopEnd::ReadyGoneAfterEmptyPoll,
       cat({start(),
            iter(1),
            {bytes(pulse), "> file_drop_arm Miss", "> resume " + size_of(pulse),
             "> recovery " + size_of(pulse)},
            iter(2),
            {empty_line(1), kGoneAfterEmpty}})},
      {"an input an earlier wrapper left unfinished runs before the first poll",
       [m](Recorder& r, WrapperState&) {
         ASSERT_TRUE(save_pending_turn("t-psyche", {m, 1, "", false}).ok());
         r.polls = {ready_gone(blank())};
       },
       LoopEnd::ReadyGoneAfterEmptyPoll,
       cat({start(),
            {"[RETRY] the input of an unfinished turn waits from an earlier wrapper (" +
             size_of(m) + " bytes, 1 failed turn(s) on it)"},
            retried(m, 1, 2),
            iter(2),
            {empty_line(1), kGoneAfterEmpty}}),
       [](const Recorder&, const WrapperState&) {
         EXPECT_FALSE(fs::exists(pending_turn_path("t-psyche")));
       }},
      {"an input left with all its turns begun is dropped at the start",
       [m](Recorder& r, WrapperState&) {
         ASSERT_TRUE(save_pending_turn("t-psyche", {m, 3, "", false}).ok());
         r.polls = {ready_gone(blank())};
       },
       LoopEnd::ReadyGoneAfterEmptyPoll,
       cat({start(), dropped(m), iter(1), {empty_line(1), kGoneAfterEmpty}}),
       [](const Recorder& r, const WrapperState&) {
         EXPECT_TRUE(r.resumed.empty());
         EXPECT_FALSE(fs::exists(pending_turn_path("t-psyche")));
       }},
      {"inputs the inner poll saved run from its file in order, before the next poll",
       [m](Recorder& r, WrapperState&) {
         ASSERT_TRUE(common::taken_inputs::replace("t-psyche", {m, msg("bob", "second")}).ok());
         r.polls = {ready_gone(blank())};
       },
       LoopEnd::ReadyGoneAfterEmptyPoll,
       cat({start(),
            {"poll iteration 1 starting", "ready file exists: true",
             "[INPUT] took a saved input (" + size_of(m) + " bytes; 1 more waiting)",
             "> file_drop_arm Miss", "> resume " + size_of(m), "poll iteration 2 starting",
             "ready file exists: true",
             "[INPUT] took a saved input (" + size_of(msg("bob", "second")) +
                 " bytes; 0 more waiting)",
             "> file_drop_arm Miss", "> resume " + size_of(msg("bob", "second"))},
            iter(3),
            {empty_line(1), kGoneAfterEmpty}}),
       [m](const Recorder& r, const WrapperState&) {
         EXPECT_EQ(r.resumed, (Lines{m, msg("bob", "second")}));
         EXPECT_FALSE(fs::exists(pending_turn_path("t-psyche")));
         EXPECT_FALSE(fs::exists(common::taken_inputs::taken_inputs_path("t-psyche")));
       }},
      {"turns a stop ended are not counted: the input runs until a turn goes well",
       [m](Recorder& r, WrapperState&) {
         r.stopped_turns = 3;
         r.polls = {out(m), ready_gone(blank())};
       },
       LoopEnd::ReadyGoneAfterEmptyPoll,
       cat({start(),
            iter(1),
            {bytes(m)},
            stopped_round(m),
            rerun(m, 2),
            stopped_round(m),
            rerun(m, 3),
            stopped_round(m),
            rerun(m, 4),
            {"> file_drop_arm Miss", "> resume " + size_of(m)},
            iter(5),
            {empty_line(1), kGoneAfterEmpty}}),
       [m](const Recorder& r, const WrapperState&) {
         EXPECT_EQ(r.resumed, (Lines{m, m, m, m}));
         EXPECT_FALSE(fs::exists(pending_turn_path("t-psyche")));
       }},
      {"an input whose wrapper ended mid-turn keeps its count of failed turns",
       [m](Recorder& r, WrapperState&) {
         ASSERT_TRUE(save_pending_turn("t-psyche", {m, 2, "", true}).ok());
         r.polls = {ready_gone(blank())};
       },
       LoopEnd::ReadyGoneAfterEmptyPoll,
       cat({start(),
            {"[RETRY] an earlier wrapper ended during a turn on its input; not counted as a "
             "failed turn",
             "[RETRY] the input of an unfinished turn waits from an earlier wrapper (" +
                 size_of(m) + " bytes, 2 failed turn(s) on it)"},
            retried(m, 1, 3),
            iter(2),
            {empty_line(1), kGoneAfterEmpty}}),
       [m](const Recorder& r, const WrapperState&) {
         EXPECT_EQ(r.resumed, (Lines{m}));
         EXPECT_FALSE(fs::exists(pending_turn_path("t-psyche")));
       }},
      {"a cold start hears a signoff its predecessor's poll had saved as a stale one",
       [](Recorder& r, WrapperState&) {
         ASSERT_TRUE(common::taken_inputs::replace(
                         "t-psyche", {R"(<EVENT type="init_signoff" timestamp="t">old</EVENT>)"})
                         .ok());
         r.polls = {ready_gone(blank())};
       },
       LoopEnd::ReadyGoneAfterEmptyPoll,
       cat({start(),
            {"poll iteration 1 starting", "ready file exists: true",
             "[INPUT] took a saved input (" + size_of(stale_old) + " bytes; 0 more waiting)",
             "> file_drop_arm Miss", "> resume " + size_of(stale_old)},
            iter(2),
            {empty_line(1), kGoneAfterEmpty}}),
       [stale_old](const Recorder& r, const WrapperState&) {
         EXPECT_EQ(r.resumed, (Lines{stale_old}));
         EXPECT_TRUE(r.finals.empty());
       }},
      {"a Self gone after a waiting signoff gets the final turn, a failed input first",
       [m](Recorder& r, WrapperState&) {
         r.failing_turns = 1;
         r.signed_off_at_iteration = 2;
         r.waiting_signoff = "SIGNOFF\n";
         r.polls = {out(m)};
       },
       LoopEnd::Signoff,
       cat({start(),
            iter(1),
            handled_m,
            {failed(m, 1)},
            {"poll iteration 2 starting", "> final_session " + size_of(m + "SIGNOFF\n")}}),
       [m](const Recorder& r, const WrapperState&) {
         EXPECT_EQ(r.finals, (Lines{m + "SIGNOFF\n"}));
         EXPECT_EQ(r.echo_checks, 1);
         // From here the final turn keeps the input (claude_test).
       }},
      {"the commune cursor moves to a commune's time only after a good turn",
       [commune, cursor](Recorder& r, WrapperState&) {
         fs::create_directories(common::kivery::perch_dir("t"));
         r.failing_turns = 1;
         // Checked when the retry begins: the failed turn left the cursor.
         r.polls = {out(commune), ready_gone(blank())};
         r.reply = [cursor](const std::string&) {
           EXPECT_EQ(cursor(), 0);
           return std::optional<std::string>();
         };
       },
       LoopEnd::ReadyGoneAfterEmptyPoll,
       cat({start(),
            iter(1),
            {bytes(commune), "> file_drop_arm Miss", "> resume " + size_of(commune),
             failed(commune, 1)},
            retried(commune, 2, 2),
            iter(3),
            {empty_line(1), kGoneAfterEmpty}}),
       [cursor](const Recorder&, const WrapperState&) { EXPECT_EQ(cursor(), 1767196800); }},
      {"a message leaves the cursor; a commune stamped ahead moves it to now only",
       [m, future_commune, cursor](Recorder& r, WrapperState&) {
         fs::create_directories(common::kivery::perch_dir("t"));
         r.polls = {out(m), ready_gone(out(future_commune))};
         r.reply = [cursor](const std::string&) {
           EXPECT_EQ(cursor(), 0);  // the message's good turn moved nothing
           return std::optional<std::string>();
         };
       },
       LoopEnd::ReadyGoneAfterTurn,
       cat({start(),
            iter(1),
            handled_m,
            iter(2),
            {bytes(future_commune), "> file_drop_arm Miss",
             "> resume " + size_of(future_commune)}}),
       [cursor](const Recorder&, const WrapperState&) { EXPECT_EQ(cursor(), 1767225600); }},
      {"three blanks end the loop as backstop",
       [](Recorder& r, WrapperState&) {
         r.polls = {blank(), blank(), blank()};
       },
       LoopEnd::TooManyEmptyPolls,
       cat({start(),
            iter(1),
            {empty_line(1)},
            iter(2),
            {empty_line(2)},
            iter(3),
            {empty_line(3), backstop}})},
      {"a delivery resets the blank count",
       [m](Recorder& r, WrapperState&) {
         r.polls = {blank(), blank(), out(m), blank(), blank(), ready_gone(out(m))};
       },
       LoopEnd::ReadyGoneAfterTurn,
       cat({start(),
            iter(1),
            {empty_line(1)},
            iter(2),
            {empty_line(2)},
            iter(3),
            handled_m,
            iter(4),
            {empty_line(1)},
            iter(5),
            {empty_line(2)},
            iter(6),
            handled_m})},
      {"ready file gone before the poll", [](Recorder& r, WrapperState&) { fs::remove(r.ready); },
       LoopEnd::ReadyGoneBeforePoll,
       cat({start(),
            {"poll iteration 1 starting", "ready file exists: false",
             "ready file gone before poll, exiting"}})},
      {"ready file gone after a blank poll",
       [](Recorder& r, WrapperState&) { r.polls = {ready_gone(blank())}; },
       LoopEnd::ReadyGoneAfterEmptyPoll, cat({start(), iter(1), {empty_line(1), kGoneAfterEmpty}})},
      {"an inner poll that cannot start is waited out, not an end",
       [](Recorder& r, WrapperState&) {
         r.polls = {PollStep{std::nullopt}, ready_gone(blank())};
       },
       LoopEnd::ReadyGoneAfterEmptyPoll,
       cat({start(),
            iter(1),
            {"[HOLD] its inner poll could not be started (see its log): nothing runs until it "
             "goes through; tried again, waiting longer each time (up to 60 s)"},
            iter(2),
            {"[HOLD] went through after the hold (its inner poll could not be started (see its "
             "log)); going on",
             empty_line(1), kGoneAfterEmpty}}),
       [](const Recorder& r, const WrapperState&) {
         EXPECT_EQ(r.sleeps, (std::vector<std::chrono::milliseconds>{1s}));
       }},
      {"inner polls that fail and print nothing are waited out, longer each time, uncounted",
       [](Recorder& r, WrapperState&) {
         r.polls = {out("", 1), out("", 1), out("", 1), out("", 1), ready_gone(blank())};
       },
       LoopEnd::ReadyGoneAfterEmptyPoll,
       cat({start(),
            iter(1),
            {"[HOLD] its inner poll failed (exit code 1; see its log): nothing runs until it goes "
             "through; tried again, waiting longer each time (up to 60 s)"},
            iter(2),
            iter(3),
            iter(4),
            iter(5),
            {"[HOLD] went through after the hold (its inner poll failed (exit code 1; see its "
             "log)); going on",
             empty_line(1), kGoneAfterEmpty}}),
       [](const Recorder& r, const WrapperState&) {
         EXPECT_EQ(r.sleeps, (std::vector<std::chrono::milliseconds>{1s, 2s, 4s, 8s}));
       }},
      {"an inner poll that failed and said why holds on its cause",
       [](Recorder& r, WrapperState&) {
         PollStep said{PollOutput{
             1, "",
             "kiv: taken-inputs.json could not be written: No space left on device (os error 28)"}};
         r.polls = {said, ready_gone(blank())};
         r.on_sleep = [&r] { r.shown.push_back(common::psyche_hold::read_hold("t-psyche")); };
       },
       LoopEnd::ReadyGoneAfterEmptyPoll,
       cat({start(),
            iter(1),
            {"[HOLD] its inner poll failed (exit code 1): kiv: taken-inputs.json could not be "
             "written: No space left on device (os error 28): nothing runs until it goes "
             "through; tried again, waiting longer each time (up to 60 s)"},
            iter(2),
            {"[HOLD] went through after the hold (its inner poll failed (exit code 1): kiv: "
             "taken-inputs.json could not be written: No space left on device (os error 28)); "
             "going on",
             empty_line(1), kGoneAfterEmpty}}),
       [](const Recorder& r, const WrapperState&) {
         EXPECT_EQ(r.shown, (std::vector<std::optional<std::string>>{
                                "is waiting: its inner poll failed (exit code 1): kiv: "
                                "taken-inputs.json could not be written: No space left on device "
                                "(os error 28)"}));
       }},
      {"orphan ends the loop before anything else of its round",
       [m](Recorder& r, WrapperState&) {
         r.orphan_at_iteration = 2;
         r.polls = {out(m)};
       },
       LoopEnd::OrphanConfirmed,
       cat({start(),
            iter(1),
            handled_m,
            {"poll iteration 2 starting", "orphan confirmed, breaking inner-poll loop"}}),
       [](const Recorder& r, const WrapperState&) {
         EXPECT_EQ(r.orphan_checks, 2);
         EXPECT_EQ(r.echo_checks, 1);
         EXPECT_EQ(r.handoff_queries, 1);
       }},
      {"exit 2 with a delivery: the handoff is tried, then the delivery handled",
       [m](Recorder& r, WrapperState&) {
         r.handoff_targets = {std::nullopt, fs::path(kTarget)};
         r.polls = {ready_gone(out(m, 2))};
       },
       LoopEnd::ReadyGoneAfterTurn, cat({start(), iter(1), defer_failed, handled_m})},
      {"a blank deferral without target is not counted; the next poll cannot defer",
       [](Recorder& r, WrapperState&) {
         r.polls = {blank(), out({}, 2), blank(), blank()};
       },
       LoopEnd::TooManyEmptyPolls,
       cat({start(),
            iter(1),
            {empty_line(1)},
            iter(2),
            {kDeferLine, kRaceLine, not_counted(1)},
            iter(3, true),
            {empty_line(2)},
            iter(4),
            {empty_line(3), backstop}})},
      {"exit 2 of a poll that could not defer counts",
       [](Recorder& r, WrapperState&) {
         r.polls = {out({}, 2), ready_gone(out("\n  \n", 2))};
       },
       LoopEnd::ReadyGoneAfterEmptyPoll,
       cat({start(),
            iter(1),
            {kDeferLine, kRaceLine, not_counted(0)},
            iter(2, true),
            {kDeferLine, kRaceLine, empty_line(1), kGoneAfterEmpty}})},
      {"five deferrals to a target that cannot start leave the loop running",
       [m](Recorder& r, WrapperState&) {
         r.handoff_targets = {fs::path(kTarget)};
         r.repeat_handoff_target = true;
         for (int i = 0; i < 5; ++i) {
           r.polls.push_back(out({}, 2));
           r.polls.push_back(i < 4 ? out(m) : ready_gone(out(m)));
         }
       },
       LoopEnd::ReadyGoneAfterTurn, five_deferrals},
      {"init_signoff goes to the final turn only",
       [signoff](Recorder& r, WrapperState&) {
         // Its final commune mentions a FIRE message and a file drop.
         r.drop_arm = [](const std::string&) { return FileDropOutcome::Continue; };
         r.polls = {out(signoff)};
       },
       LoopEnd::Signoff,
       cat({start(), iter(1), {bytes(signoff), "> final_session " + size_of(signoff)}}),
       [](const Recorder& r, const WrapperState&) { EXPECT_TRUE(r.resumed.empty()); }},
      {"a final turn that answers false lets the round go on",
       [plain_signoff](Recorder& r, WrapperState&) {
         r.final_answer = false;
         r.polls = {ready_gone(out(plain_signoff))};
       },
       LoopEnd::ReadyGoneAfterTurn,
       cat({start(),
            iter(1),
            {bytes(plain_signoff), "> final_session " + size_of(plain_signoff),
             "> file_drop_arm Miss", "> resume " + size_of(plain_signoff)}})},
      {"a FIRE message is handled without a turn",
       [fire](Recorder& r, WrapperState&) {
         r.polls = {out(fire), ready_gone(blank())};
       },
       LoopEnd::ReadyGoneAfterEmptyPoll,
       cat({start(),
            iter(1),
            {bytes(fire), "[FIRE-EC] received FIRE_ECHO_COMMUNE_NOW control message",
             "[FIRE-EC] dispatching: prior_session=" + kUuid + " forward_to_self=true source=clear",
             "> fire_force " + kUuid + " true clear"},
            iter(2),
            {empty_line(1), kGoneAfterEmpty}})},
      {"a FIRE message that does not parse reaches the psyche",
       [bad_fire](Recorder& r, WrapperState&) { r.polls = {ready_gone(out(bad_fire))}; },
       LoopEnd::ReadyGoneAfterTurn,
       cat({start(),
            iter(1),
            {bytes(bad_fire), "[FIRE-EC] received FIRE_ECHO_COMMUNE_NOW control message",
             "[FIRE-EC] payload parse failed (body_len=" + size_of(bad_fire) +
                 "); falling through to MSG dispatch",
             "> file_drop_arm Miss", "> resume " + size_of(bad_fire)}})},
      {"file drop Continue",
       [drop](Recorder& r, WrapperState&) {
         r.drop_arm = [](const std::string& d) {
           return drop_when_announced(d, FileDropOutcome::Continue);
         };
         r.polls = {out(drop), ready_gone(blank())};
       },
       LoopEnd::ReadyGoneAfterEmptyPoll,
       cat({start(),
            iter(1),
            {bytes(drop), "> file_drop_arm Continue"},
            iter(2),
            {empty_line(1), kGoneAfterEmpty}})},
      {"file drop BreakLoop",
       [drop](Recorder& r, WrapperState&) {
         r.drop_arm = [](const std::string& d) {
           return drop_when_announced(d, FileDropOutcome::BreakLoop);
         };
         r.polls = {out(drop)};
       },
       LoopEnd::SignoffFileDrop,
       cat({start(),
            iter(1),
            {bytes(drop), "> file_drop_arm BreakLoop",
             "file_drop signoff teardown — breaking inner-poll loop"}})},
      {"file drop Miss", [drop](Recorder& r, WrapperState&) { r.polls = {ready_gone(out(drop))}; },
       LoopEnd::ReadyGoneAfterTurn,
       cat({start(), iter(1), {bytes(drop), "> file_drop_arm Miss", "> resume " + size_of(drop)}})},
      {"a pulse without reply is recovered; mid-line and lower case are no pulse",
       [=](Recorder& r, WrapperState&) {
         r.polls = {out(pulse), out(mid_line), ready_gone(out(lower))};
       },
       LoopEnd::ReadyGoneAfterTurn,
       cat({start(),
            iter(1),
            {bytes(pulse), "> file_drop_arm Miss", "> resume " + size_of(pulse),
             "> recovery " + size_of(pulse)},
            iter(2),
            {bytes(mid_line), "> file_drop_arm Miss", "> resume " + size_of(mid_line)},
            iter(3),
            {bytes(lower), "> file_drop_arm Miss", "> resume " + size_of(lower)}})},
      {"a pulse with a reply is not recovered",
       [](Recorder& r, WrapperState&) {
         r.reply = reply_of;
         r.polls = {ready_gone(out("PULSE_TRIGGER (2026-05-14T00:00:00Z)\n"))};
       },
       LoopEnd::ReadyGoneAfterTurn,
       cat({start(), iter(1), {"poll returned 37 bytes", "> file_drop_arm Miss", "> resume 37"}})},
      {"REPLY, NOTIFY, unknown and lower-case markers, in order",
       [question](Recorder& r, WrapperState&) {
         r.reply = reply_of;
         r.markers = {{"REPLY", "to alice"},
                      {"NOTIFY", "to self"},
                      {"reply", "lower"},
                      {"BOGUS", "x"},
                      {"REPLY", "second"}};
         r.polls = {ready_gone(out(question))};
       },
       LoopEnd::ReadyGoneAfterTurn,
       cat({start(),
            iter(1),
            {bytes(question), "> file_drop_arm Miss", "> resume " + size_of(question),
             "[MARKER] REPLY to alice: 8 chars", "[MARKER] NOTIFY to t: 7 chars",
             "[MARKER] unknown marker type: reply", "[MARKER] unknown marker type: BOGUS",
             "[MARKER] REPLY to alice: 6 chars"}}),
       [](const Recorder&, const WrapperState&) {
         EXPECT_EQ(spooled("alice"), (Lines{"t-psyche: to alice", "t-psyche: second"}));
         EXPECT_EQ(spooled("t"), (Lines{"t-psyche: to self"}));
       }},
      {"the daily refresh comes after more than a day, not after exactly one",
       [](Recorder& r, WrapperState& s) {
         s.last_fresh_launch = r.mono - DAILY_REFRESH_INTERVAL;
         r.polls = {PollStep{PollOutput{0, ""}, false, seconds(1)}, ready_gone(blank())};
       },
       LoopEnd::ReadyGoneAfterEmptyPoll,
       cat({start(),
            iter(1),
            {empty_line(1)},
            {"poll iteration 2 starting", "ready file exists: true",
             "24h daily refresh: starting fresh session (re-injecting psyche.md)", "> init_session",
             "> emit_inwrapper_boot t sess-2", "> poll", empty_line(2), kGoneAfterEmpty}}),
       [](const Recorder& r, const WrapperState& s) {
         EXPECT_EQ(r.init_sessions, 2);
         EXPECT_EQ(s.session_uuid, "sess-2");
         EXPECT_EQ(s.gen, 3u);
         EXPECT_EQ(s.last_fresh_launch, r.mono);
       }},
      {"a hydrated start keeps its session, and a signoff sent during the handoff",
       [](Recorder& r, WrapperState& s) {
         s.hydrated_from_handoff = true;
         s.session_uuid = "sess-0";
         ASSERT_TRUE(common::spool::spool_message(
                         "t-psyche", "", R"(<EVENT type="init_signoff" timestamp="t">now</EVENT>)",
                         common::kivery::kivery_dir())
                         .ok());
         r.polls = {ready_gone(blank())};
       },
       LoopEnd::ReadyGoneAfterEmptyPoll,
       cat({{"wrapper started gen=3 session=t-psyche-3-00-00 handoff_hydrated=true",
             "HANDOFF: skipping init_session, rehydrated from wrapper-state.json"},
            iter(1),
            {empty_line(1), kGoneAfterEmpty}}),
       [](const Recorder& r, const WrapperState& s) {
         EXPECT_EQ(r.init_sessions, 0);
         EXPECT_EQ(s.session_uuid, "sess-0");
         // Left for the successor's first poll, which ends it with a final turn.
         EXPECT_EQ(spooled("t-psyche"),
                   (Lines{R"(: <EVENT type="init_signoff" timestamp="t">now</EVENT>)"}));
         EXPECT_FALSE(fs::exists(pending_turn_path("t-psyche")));
       }},
      {"a cold start hands a signoff that waited before it to the psyche as a stale one",
       [](Recorder& r, WrapperState&) {
         ASSERT_TRUE(common::spool::spool_message(
                         "t-psyche", "", R"(<EVENT type="init_signoff" timestamp="t">old</EVENT>)",
                         common::kivery::kivery_dir())
                         .ok());
         r.polls = {ready_gone(blank())};
       },
       LoopEnd::ReadyGoneAfterEmptyPoll,
       cat({start(),
            {"discarded 1 stale INIT_SIGNOFF(s) from spool for t-psyche",
             "[SIGNOFF] what they said (" + size_of(stale_old) +
                 " bytes) goes to the psyche's next turn as stale_signoff; this wrapper goes on",
             "[RETRY] the input of an unfinished turn waits from an earlier wrapper (" +
                 size_of(stale_old) + " bytes, 0 failed turn(s) on it)",
             "poll iteration 1 starting", "ready file exists: true", "> file_drop_arm Miss",
             "> resume " + size_of(stale_old)},
            iter(2),
            {empty_line(1), kGoneAfterEmpty}}),
       [stale_old](const Recorder& r, const WrapperState&) {
         EXPECT_EQ(r.resumed, (Lines{stale_old}));
         EXPECT_TRUE(r.finals.empty());
         EXPECT_TRUE(spooled("t-psyche").empty());
         EXPECT_FALSE(fs::exists(pending_turn_path("t-psyche")));
       }},
      {"a signoff that comes during the first turn is the current one",
       [](Recorder& r, WrapperState&) {
         r.on_init_session = [] {
           ASSERT_TRUE(common::spool::spool_message(
                           "t-psyche", "",
                           R"(<EVENT type="init_signoff" timestamp="t">now</EVENT>)",
                           common::kivery::kivery_dir())
                           .ok());
         };
         r.polls = {ready_gone(blank())};
       },
       LoopEnd::ReadyGoneAfterEmptyPoll, cat({start(), iter(1), {empty_line(1), kGoneAfterEmpty}}),
       [](const Recorder& r, const WrapperState&) {
         EXPECT_TRUE(r.resumed.empty());
         EXPECT_EQ(spooled("t-psyche"),
                   (Lines{R"(: <EVENT type="init_signoff" timestamp="t">now</EVENT>)"}));
       }},
      {"a chunked signoff with a 1 KB final commune ends after one final turn",
       [long_signoff](Recorder& r, WrapperState&) { r.polls = {out(chunked(long_signoff))}; },
       LoopEnd::Signoff,
       cat({start(),
            iter(1),
            {bytes(chunked(long_signoff)), "> final_session " + size_of(long_signoff + "\n")}}),
       [long_signoff](const Recorder& r, const WrapperState&) {
         const std::string lines = chunked(long_signoff);
         EXPECT_GT(std::count(lines.begin(), lines.end(), '\n'), 2);
         EXPECT_EQ(r.finals, (Lines{long_signoff + "\n"}));
       }},
      {"a chunked file drop reaches the drop arm whole",
       [long_drop](Recorder& r, WrapperState&) {
         r.drop_arm = [long_drop](const std::string& d) {
           return d == long_drop + "\n" ? FileDropOutcome::BreakLoop : FileDropOutcome::Miss;
         };
         r.polls = {out(chunked(long_drop))};
       },
       LoopEnd::SignoffFileDrop,
       cat({start(),
            iter(1),
            {bytes(chunked(long_drop)), "> file_drop_arm BreakLoop",
             "file_drop signoff teardown — breaking inner-poll loop"}}),
       [long_drop](const Recorder&, const WrapperState&) {
         EXPECT_NE(chunked(long_drop), long_drop + "\n");
       }},
      {"a REPLY to a chunked message reaches its sender",
       [long_msg](Recorder& r, WrapperState&) {
         r.reply = reply_of;
         r.markers = {{"REPLY", "answer"}};
         r.polls = {ready_gone(out(chunked(long_msg)))};
       },
       LoopEnd::ReadyGoneAfterTurn,
       cat({start(),
            iter(1),
            {bytes(chunked(long_msg)), "> file_drop_arm Miss",
             "> resume " + size_of(long_msg + "\n"), "[MARKER] REPLY to alice: 6 chars"}}),
       [](const Recorder&, const WrapperState&) {
         EXPECT_EQ(spooled("alice"), (Lines{"t-psyche: answer"}));
       }},
      {"a REPLY to the psyche's own echo commune goes to the Self",
       [echo](Recorder& r, WrapperState&) {
         r.reply = reply_of;
         r.markers = {{"REPLY", "noted"}};
         r.polls = {ready_gone(out(echo))};
       },
       LoopEnd::ReadyGoneAfterTurn,
       cat({start(),
            iter(1),
            {bytes(echo), "> file_drop_arm Miss", "> resume " + size_of(echo),
             "[MARKER] REPLY to t: 5 chars"}}),
       [](const Recorder&, const WrapperState&) {
         EXPECT_EQ(spooled("t"), (Lines{"t-psyche: noted"}));
         EXPECT_TRUE(spooled("t-psyche").empty());
       }},
  };
}

class LoopTest : public testing_support::TempHomeTest {
 protected:
  // A wrapper of Self "t", generation 3, with its psyche's perch up, in a
  // home of its own; the recorder's clock starts at the fresh launch.
  void prepare(const std::string& name) {
    env_.set("NUQ_HOME", (root() / name).string());
    state = WrapperState{};
    state.self_id = "t";
    state.psyche_id = "t-psyche";
    state.period = 1200;
    state.gen = 3;
    state.session_name = "t-psyche-3-00-00";
    state.log_path = root() / (name + ".log");
    rec = std::make_unique<Recorder>();
    state.last_fresh_launch = rec->mono;
    rec->ready = common::kivery::ready_file("t-psyche");
    rec->state = &state;
    write_file(rec->ready, "");
  }

  WrapperState state;
  std::unique_ptr<Recorder> rec;
};

TEST_F(LoopTest, Scenarios) {
  int n = 0;
  for (const Scenario& sc : scenarios()) {
    SCOPED_TRACE(sc.name);
    prepare("scenario-" + std::to_string(++n));
    sc.setup(*rec, state);
    EXPECT_EQ(run(state, *rec), sc.end);
    EXPECT_EQ(log_lines(state.log_path), sc.log);
    EXPECT_TRUE(rec->polls.empty()) << "scripted polls left over";
    // The clean-up ran: the psyche's perch is down.
    EXPECT_FALSE(fs::exists(rec->ready));
    if (sc.check) sc.check(*rec, state);
  }
}

// A failure that trying again cannot cure (a refused login, no `claude`)
// spends none of the input's attempts: the input waits, the Self hears of
// it once, and each try waits longer than the one before.
TEST_F(LoopTest, AFaultKeepsTheInputTellsTheSelfOnceAndWaitsLongerEachTime) {
  prepare("fault");
  const std::string m = msg("alice", "hi");
  rec->faulty_turns = 4;
  rec->failing_turns = 2;
  rec->polls = {out(m), ready_gone(blank())};
  EXPECT_EQ(run(state, *rec), LoopEnd::ReadyGoneAfterEmptyPoll);
  // Four faulty turns and two failed ones, yet the seventh still ran it.
  EXPECT_EQ(rec->resumed, (Lines(7, m)));
  EXPECT_EQ(rec->sleeps, (std::vector<std::chrono::milliseconds>{30s, 60s, 120s, 240s}));
  const Lines told = spooled("t");
  ASSERT_EQ(told.size(), 1u);
  EXPECT_NE(told[0].find("The psyche of 't' cannot run its turns: Invalid API key. To fix: log "
                         "in. Nothing is lost"),
            std::string::npos)
      << told[0];
  EXPECT_FALSE(fs::exists(pending_turn_path("t-psyche")));
  EXPECT_EQ(state.turn.fault, FaultHold{});

  // A fault that comes back after a good turn is told again, from the
  // shortest wait.
  prepare("fault-again");
  rec->faulty_turns = 1;
  rec->polls = {out(m), out(m), ready_gone(blank())};
  rec->reply = [](const std::string&) { return std::optional<std::string>("ok"); };
  run(state, *rec);
  EXPECT_EQ(rec->sleeps, (std::vector<std::chrono::milliseconds>{30s}));
  EXPECT_EQ(spooled("t").size(), 1u);
}

// A fault that a fresh session's first turn meets (here the daily
// refresh's) reaches the Self at once, and the fault hold of the turn after
// it does not tell it again.
TEST_F(LoopTest, AFaultOfTheDailyRefreshIsToldAtOnceAndOnlyOnce) {
  prepare("refresh-fault");
  state.last_fresh_launch = rec->mono - DAILY_REFRESH_INTERVAL - 1s;
  const common::turn_fault::TurnFault fault{"Invalid API key", "log in"};
  rec->faulty_turns = 1;
  const std::string m = msg("alice", "hi");
  rec->polls = {out(m), ready_gone(blank())};
  // Only the refresh meets the fault: the cold start's turn is good.
  bool cold_done = false;
  rec->on_init_session = [&] {
    if (cold_done) rec->init_fault = fault;
    cold_done = true;
  };
  run(state, *rec);
  EXPECT_EQ(rec->init_sessions, 2);
  const Lines told = spooled("t");
  ASSERT_EQ(told.size(), 1u);
  EXPECT_NE(told[0].find("The psyche of 't' cannot run its turns: Invalid API key."),
            std::string::npos)
      << told[0];
  // The refresh's fault was told before any input met the fault hold.
  const Lines lines = log_lines(state.log_path);
  const auto told_at =
      std::find(lines.begin(), lines.end(),
                "[FAULT] the fresh session's first turn cannot run: Invalid API key; the Self is "
                "told");
  const auto held_at = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
    return line.starts_with("[FAULT] next try in");
  });
  ASSERT_NE(told_at, lines.end());
  ASSERT_NE(held_at, lines.end());
  EXPECT_LT(told_at, held_at);
  EXPECT_EQ(rec->resumed, (Lines(2, m)));
}

// A cold start's first turn that meets a fault while `live start` still
// waits for it: the wrapper waits for the start to be over, and tells the
// Self only when the psyche is still up then (a start that told the user
// took it down).
TEST_F(LoopTest, AFaultOfTheFirstTurnWaitsForTheStartThatMayTellIt) {
  for (const bool start_took_it_down : {false, true}) {
    SCOPED_TRACE(start_took_it_down ? "the start told the user" : "the start had said Started");
    prepare(start_took_it_down ? "first-fault-told" : "first-fault-late");
    fs::create_directories(common::kivery::status_dir());
    auto held =
        common::file_lock::FileLock::acquire(common::kivery::status_dir() / ".start-t.lock");
    ASSERT_TRUE(held.ok()) << held.error();
    std::optional<common::file_lock::FileLock> start_lock(std::move(*held));
    rec->init_fault = common::turn_fault::TurnFault{"Invalid API key", "log in"};
    int sleeps_left = 3;
    rec->on_sleep = [&] {
      if (--sleeps_left > 0) return;
      if (start_took_it_down) fs::remove(rec->ready);
      start_lock.reset();
    };
    rec->polls = {ready_gone(blank())};
    if (start_took_it_down) rec->polls.clear();
    run(state, *rec);
    EXPECT_EQ(rec->sleeps, (std::vector<std::chrono::milliseconds>(3, START_REPORT_POLL)));
    EXPECT_EQ(spooled("t").size(), start_took_it_down ? 0u : 1u);
  }
}

// An input given up on may still stand in the psyche's session: its note
// waits on disk for the next turn, naming whose it was.
TEST_F(LoopTest, ADroppedInputLeavesANoteForTheNextTurn) {
  prepare("dropped");
  rec->failing_turns = 3;
  rec->polls = {out(msg("bob", "hi")), ready_gone(blank())};
  run(state, *rec);
  const auto note = load_dropped_note("t-psyche");
  ASSERT_TRUE(note.has_value());
  EXPECT_TRUE(note->starts_with("[Dropped input: a message from bob (")) << *note;
  EXPECT_EQ(state.turn.dropped_note, note);

  // A wrapper started afterwards takes it up.
  WrapperState next = state;
  next.turn.dropped_note.reset();
  rec->polls = {ready_gone(blank())};
  write_file(rec->ready, "");
  run(next, *rec);
  EXPECT_EQ(next.turn.dropped_note, note);
}

// A stop from outside (SIGTERM of `live stop`) ends the loop only between
// steps: the turn in hand has run to its end and the input's record is
// settled first, so that the next start runs no input twice. A turn the
// stop came in on does not count against its input.
TEST_F(LoopTest, AStopEndsTheLoopBetweenStepsWithTheRecordSettled) {
  const std::string m = msg("alice", "hi");
  for (const bool turn_fails : {false, true}) {
    SCOPED_TRACE(turn_fails ? "the turn failed" : "the turn went well");
    prepare(turn_fails ? "stop-failed" : "stop-good");
    rec->failing_turns = turn_fails ? 1 : 0;
    rec->reply = reply_of;
    rec->markers = {{"REPLY", "answered"}};
    rec->on_resume = [&] { rec->stop = true; };
    rec->polls = {out(m)};
    EXPECT_EQ(run(state, *rec), LoopEnd::Stopped);
    EXPECT_EQ(rec->resumed, Lines{m});
    const auto kept = load_pending_turn("t-psyche");
    if (turn_fails) {
      ASSERT_TRUE(kept.has_value());
      EXPECT_EQ(kept->delivery, m);
      EXPECT_EQ(kept->attempts, 0u);
      EXPECT_FALSE(kept->running);
    } else {
      EXPECT_FALSE(kept.has_value());
      EXPECT_EQ(spooled("alice"), Lines{"t-psyche: answered"});
    }
    const Lines lines = log_lines(state.log_path);
    EXPECT_EQ(lines.back(), "stop requested; ending between steps, the input's record settled");
  }

  // A stop that comes while the inner poll runs: no turn runs on what it
  // printed (the real poll saved it before it printed it).
  prepare("stop-in-poll");
  PollStep stopped = out(m);
  stopped.stop = true;
  rec->polls = {stopped};
  EXPECT_EQ(run(state, *rec), LoopEnd::Stopped);
  EXPECT_TRUE(rec->resumed.empty());
}

// A message whose text reads as a pulse (the inner poll prints such a body
// unwrapped) is a pulse and an input: its recovery runs when it got no
// reply, and its turn settles it once, so the message after it runs next.
TEST_F(LoopTest, AMessageThatReadsAsAPulseIsSettledByItsTurn) {
  const std::string pulse_text = "PULSE_TRIGGER (sent by p1)\n";
  const std::string after = msg("alice", "after the pulse");
  struct Case {
    const char* name;
    bool turn_fails;
    PulseRecovery recovery;
    bool dropped;  // given up on with its note
  };
  const std::vector<Case> cases{
      {"its turn went well", false, {}, false},
      {"its turn failed and the recovery got a reply", true, {true, 1}, false},
      {"its turn and the recovery's retries failed", true, {false, 2}, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    prepare("pulse-message-" + std::to_string(++n));
    ASSERT_TRUE(common::taken_inputs::replace("t-psyche", {pulse_text, after}).ok());
    rec->failing_turns = c.turn_fails ? 1 : 0;
    rec->reply = [&](const std::string& delivery) {
      return delivery == after ? std::optional<std::string>("ok") : std::nullopt;
    };
    rec->recovery = c.recovery;
    rec->polls = {ready_gone(blank())};
    EXPECT_EQ(run(state, *rec), LoopEnd::ReadyGoneAfterEmptyPoll);
    EXPECT_EQ(rec->resumed, (Lines{pulse_text, after}));
    EXPECT_FALSE(fs::exists(pending_turn_path("t-psyche")));
    EXPECT_FALSE(fs::exists(common::taken_inputs::taken_inputs_path("t-psyche")));
    const std::string log = read_file(state.log_path);
    EXPECT_NE(log.find("> recovery " + size_of(pulse_text)), std::string::npos) << log;
    EXPECT_EQ(log.find("[RETRY] dropped that input after 1 failed turn(s)") != std::string::npos,
              c.dropped)
        << log;
  }
}

// An input whose record cannot be written stays in the poll's file: run
// from memory, every good turn would forget it and the
// poll's file hand it over again. It is held, unrun, and runs once, when
// its record can be written; then it is gone.
TEST_F(LoopTest, AnInputWhoseRecordCannotBeWrittenIsHeldAndRunsOnce) {
  prepare("endless");
  const std::string m = msg("alice", "comes back");
  ASSERT_TRUE(common::taken_inputs::replace("t-psyche", {m}).ok());
  // A folder (not empty) where the record goes: it can be neither written
  // nor removed.
  write_file(pending_turn_path("t-psyche") / "blocker", "");
  rec->reply = [](const std::string&) { return std::optional<std::string>("ok"); };
  int held = 0;
  rec->on_sleep = [&] {
    if (++held == 3) fs::remove_all(pending_turn_path("t-psyche"));
  };
  rec->polls = {ready_gone(blank())};
  EXPECT_EQ(run(state, *rec), LoopEnd::ReadyGoneAfterEmptyPoll);
  EXPECT_EQ(rec->resumed, Lines{m});
  EXPECT_EQ(rec->sleeps, (std::vector<std::chrono::milliseconds>{1s, 2s, 4s}));
  const std::string log = read_file(state.log_path);
  EXPECT_EQ(log.find("[LIMIT]"), std::string::npos) << log;
  EXPECT_FALSE(fs::exists(pending_turn_path("t-psyche")));
  EXPECT_FALSE(fs::exists(common::taken_inputs::taken_inputs_path("t-psyche")));
  EXPECT_FALSE(load_dropped_note("t-psyche").has_value());
}

// A drop whose turn meets a fault is held like any input: the loop backs
// off, longer each time, and the Self is told once.
TEST_F(LoopTest, ADropWhoseTurnMeetsAFaultIsHeldAndTheSelfToldOnce) {
  prepare("drop-fault");
  const std::string drop =
      kiv::poll::compose_file_drop_event("commune", "/p/.claude/t-commune.md", "t") + "\n";
  rec->drop_arm = [&](const std::string& delivery) {
    if (!delivery.starts_with("<EVENT type=\"file_drop\"")) return FileDropOutcome::Miss;
    state.turn.drop_fault = common::turn_fault::TurnFault{"Invalid API key", "log in"};
    return FileDropOutcome::Continue;
  };
  rec->polls = {out(drop), out(drop), ready_gone(blank())};
  run(state, *rec);
  EXPECT_EQ(rec->sleeps, (std::vector<std::chrono::milliseconds>{30s, 60s}));
  const Lines told = spooled("t");
  ASSERT_EQ(told.size(), 1u);
  EXPECT_NE(told[0].find("cannot run its turns: Invalid API key"), std::string::npos) << told[0];
  EXPECT_TRUE(rec->resumed.empty());
}

// The fault a case puts on one call of one file: after `skip` such calls
// go through, the next `times` fail with `err` (-1: all of them).
struct WriteFault {
  common::write_faults::Call call;
  std::string file;
  int err;
  int times;
  int skip = 0;
};
std::vector<WriteFault> g_faults;

int inject_fault(common::write_faults::Call call, const fs::path& path) {
  for (WriteFault& fault : g_faults) {
    if (call != fault.call || path.filename() != fault.file || fault.times == 0) continue;
    if (fault.skip > 0) {
      --fault.skip;
      return 0;
    }
    if (fault.times > 0) --fault.times;
    return fault.err;
  }
  return 0;
}

// Clears the injector on every way out of a test.
struct InjectedFaults {
  explicit InjectedFaults(WriteFault fault) : InjectedFaults(std::vector<WriteFault>{fault}) {}
  explicit InjectedFaults(std::vector<WriteFault> faults) {
    g_faults = std::move(faults);
    common::write_faults::set_injector(inject_fault);
  }
  ~InjectedFaults() { common::write_faults::set_injector(nullptr); }
};

// A step whose record could not be written does not run; a removal that
// failed is made good before anything new is taken. For each failing write
// of the input files, once or again and again, and for those that took
// effect though they answered an error: each input runs exactly once, the
// loop waits longer each time while it holds, says so once in its log and
// where `live list` reads it, and goes on once the write goes through.
TEST_F(LoopTest, AStepWhoseRecordCannotBeWrittenDoesNotRun) {
  using Call = common::write_faults::Call;
  using Waits = std::vector<std::chrono::milliseconds>;
  const std::string first = msg("alice", "first");
  const std::string second = msg("bob", "second");
  struct Case {
    const char* name;
    WriteFault fault;
    Waits waits;       // the loop's waits while it holds
    std::string what;  // the hold's line; empty: no hold
  };
  const std::vector<Case> cases{
      {"the record cannot be made: no space left",
       {Call::Create, "pending-turn.json", ENOSPC, 3},
       {1s, 2s, 4s},
       "pending-turn.json could not be written: No space left on device (os error 28)"},
      {"the record's content cannot be written: I/O error",
       {Call::Write, "pending-turn.json", EIO, 2},
       {1s, 2s},
       "pending-turn.json could not be written: Input/output error (os error 5)"},
      {"the record cannot be flushed",
       {Call::Sync, "pending-turn.json", EIO, 1},
       {1s},
       "pending-turn.json could not be written: Input/output error (os error 5)"},
      {"the record's rename fails",
       {Call::Rename, "pending-turn.json", ENOSPC, 2},
       {1s, 2s},
       "pending-turn.json could not be written: No space left on device (os error 28)"},
      {"the record's rename took effect and answered an error",
       {Call::RenameDone, "pending-turn.json", EIO, -1},
       {},
       ""},
      {"the folder cannot be flushed after the record's rename",
       {Call::SyncFolder, "pending-turn.json", EIO, -1},
       {},
       ""},
      {"the turn's start cannot be recorded",
       {Call::Create, "pending-turn.json", ENOSPC, 2, 1},
       {1s, 2s},
       "pending-turn.json could not be written: No space left on device (os error 28)"},
      {"the record cannot be removed after a good turn",
       {Call::Remove, "pending-turn.json", EIO, 2},
       {1s},
       "pending-turn.json could not be removed: Input/output error (os error 5)"},
      {"the poll's file cannot be rewritten after the take",
       {Call::Create, "taken-inputs.json", ENOSPC, 2},
       {1s},
       "taken-inputs.json could not be rewritten: No space left on device (os error 28)"},
      {"the poll's file cannot be removed after the last take",
       {Call::Remove, "taken-inputs.json", EIO, 2, 0},
       {1s},
       "taken-inputs.json could not be rewritten: Input/output error (os error 5)"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    prepare("write-fault-" + std::to_string(++n));
    ASSERT_TRUE(common::taken_inputs::replace("t-psyche", {first, second}).ok());
    InjectedFaults faults(c.fault);
    rec->reply = [](const std::string&) { return std::optional<std::string>("ok"); };
    std::vector<std::optional<std::string>> shown;
    rec->on_sleep = [&] { shown.push_back(common::psyche_hold::read_hold("t-psyche")); };
    rec->polls = {ready_gone(blank())};
    EXPECT_EQ(run(state, *rec), LoopEnd::ReadyGoneAfterEmptyPoll);
    EXPECT_EQ(rec->resumed, (Lines{first, second}));
    EXPECT_EQ(rec->sleeps, c.waits);
    const std::string log = read_file(state.log_path);
    std::size_t holds = 0;
    for (auto at = log.find("[HOLD] "); at != std::string::npos; at = log.find("[HOLD] ", at + 1)) {
      ++holds;
    }
    if (c.what.empty()) {
      EXPECT_EQ(holds, 0u) << log;
    } else {
      // Said once as it begins, once as it ends.
      EXPECT_EQ(holds, 2u) << log;
      EXPECT_NE(log.find("[HOLD] " + c.what + ": nothing runs until it goes through"),
                std::string::npos)
          << log;
      for (const auto& line : shown) {
        EXPECT_EQ(line, "is holding an input: " + c.what);
      }
    }
    EXPECT_FALSE(fs::exists(pending_turn_path("t-psyche")));
    EXPECT_FALSE(fs::exists(common::taken_inputs::taken_inputs_path("t-psyche")));
    // The hold file stays, saying nothing, for a start on a disk already full.
    EXPECT_FALSE(common::psyche_hold::read_hold("t-psyche").has_value());
  }
}

// A good turn whose record cannot be removed leaves it reading as settled:
// a stop during that hold leaves the next start nothing to run again, only
// the record to remove. Where the record can be neither removed nor
// rewritten, the stop says that the next start runs the input again, and
// it does (the README names that double).
TEST_F(LoopTest, AStopDuringAHoldAfterAGoodTurnLeavesTheInputSettled) {
  using Call = common::write_faults::Call;
  const std::string m = msg("alice", "once");
  struct Case {
    const char* name;
    std::vector<WriteFault> faults;
    std::string stop_line;  // the stop's words, in its log line
    Lines rerun;            // what the next start runs
  };
  const std::vector<Case> cases{
      {"the removal fails",
       {{Call::Remove, "pending-turn.json", EIO, -1}},
       "; the input is done with and pending-turn.json says so: the next start does not run it "
       "again, it delivers the 0 marker(s) the record lists and removes it",
       {}},
      {"the removal fails and no rewrite can be made",
       {{Call::Remove, "pending-turn.json", EIO, -1},
        {Call::Create, "pending-turn.json", EROFS, -1, 2}},
       "; the input is done with, but pending-turn.json could be neither removed nor rewritten "
       "as settled: it reads as a turn under way, and the next start runs the input again",
       {m}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "stop-in-hold-" + std::to_string(++n);
    prepare(name);
    ASSERT_TRUE(common::taken_inputs::replace("t-psyche", {m}).ok());
    {
      InjectedFaults faults(c.faults);
      rec->reply = [](const std::string&) { return std::optional<std::string>("ok"); };
      rec->on_sleep = [&] { rec->stop = true; };
      rec->polls = {};
      EXPECT_EQ(run(state, *rec), LoopEnd::Stopped);
      EXPECT_EQ(rec->resumed, Lines{m});
    }
    const std::string first_log = read_file(state.log_path);
    EXPECT_NE(first_log.find("stop requested during a hold (pending-turn.json could not be "
                             "removed: Input/output error (os error 5))" +
                             c.stop_line),
              std::string::npos)
        << first_log;
    EXPECT_EQ(first_log.find("the input's record settled"), std::string::npos) << first_log;

    prepare(name);
    rec->polls = {ready_gone(blank())};
    EXPECT_EQ(run(state, *rec), LoopEnd::ReadyGoneAfterEmptyPoll);
    EXPECT_EQ(rec->resumed, c.rerun);
    EXPECT_FALSE(fs::exists(pending_turn_path("t-psyche")));
    const std::string next_log = read_file(state.log_path).substr(first_log.size());
    EXPECT_EQ(next_log.find("an earlier wrapper ended during a turn") == std::string::npos,
              c.rerun.empty())
        << next_log;
  }
}

// The markers a settled record lists are what its turn still owed: the
// next start delivers them, in order, and removes the record without
// running its input.
TEST_F(LoopTest, ASettledRecordsMarkersAreDeliveredAtTheNextStart) {
  prepare("settled-markers");
  const std::string m = msg("alice", "asked");
  PendingTurn settled;
  settled.delivery = m;
  settled.session = "sess-0";
  settled.settled = true;
  settled.markers = {{"REPLY", "alice", "the answer"}, {"NOTIFY", "t", "told"}};
  ASSERT_TRUE(save_pending_turn("t-psyche", settled).ok());
  ASSERT_EQ(load_pending_turn("t-psyche"), settled);
  rec->polls = {ready_gone(blank())};
  EXPECT_EQ(run(state, *rec), LoopEnd::ReadyGoneAfterEmptyPoll);
  EXPECT_TRUE(rec->resumed.empty());
  EXPECT_EQ(spooled("alice"), Lines{"t-psyche: the answer"});
  EXPECT_EQ(spooled("t"), Lines{"t-psyche: told"});
  EXPECT_FALSE(fs::exists(pending_turn_path("t-psyche")));
  const std::string log = read_file(state.log_path);
  EXPECT_NE(log.find("[INPUT] the input an earlier wrapper left is done with (its record says "
                     "so): not run again; 2 marker(s) of its turn to deliver"),
            std::string::npos)
      << log;
}

// A poll's file that is there and cannot be read is not read as empty:
// nothing is taken from it or written over it, and the loop holds until it
// reads again.
TEST_F(LoopTest, APollFileThatCannotBeReadIsHeldNotEmptied) {
  prepare("unreadable");
  const std::string m = msg("alice", "kept");
  const fs::path taken = common::taken_inputs::taken_inputs_path("t-psyche");
  fs::create_directories(taken);
  rec->on_sleep = [&] {
    fs::remove(taken);
    ASSERT_TRUE(common::taken_inputs::replace("t-psyche", {m}).ok());
  };
  rec->polls = {ready_gone(blank())};
  EXPECT_EQ(run(state, *rec), LoopEnd::ReadyGoneAfterEmptyPoll);
  EXPECT_EQ(rec->sleeps, (std::vector<std::chrono::milliseconds>{1s}));
  EXPECT_EQ(rec->resumed, Lines{m});
  const std::string log = read_file(state.log_path);
  EXPECT_NE(log.find("[HOLD] taken-inputs.json could not be read: "), std::string::npos) << log;
  EXPECT_EQ(log.find("could not be rewritten"), std::string::npos) << log;
}

// A dropped input's note that cannot be written keeps the record (a
// next start would drop it again with its note); the drop is made good
// before the next input is taken, and that input runs once.
TEST_F(LoopTest, ADropWhoseNoteCannotBeWrittenIsMadeGoodFirst) {
  prepare("drop-note");
  const std::string failing = msg("alice", "fails");
  const std::string after = msg("bob", "after");
  ASSERT_TRUE(common::taken_inputs::replace("t-psyche", {failing, after}).ok());
  InjectedFaults faults({common::write_faults::Call::Create, "dropped-turn.txt", ENOSPC, 3});
  rec->failing_turns = static_cast<int>(MAX_TURN_ATTEMPTS);
  std::vector<bool> record_kept;
  rec->on_sleep = [&] { record_kept.push_back(fs::exists(pending_turn_path("t-psyche"))); };
  rec->polls = {ready_gone(blank())};
  EXPECT_EQ(run(state, *rec), LoopEnd::ReadyGoneAfterEmptyPoll);
  Lines expected(MAX_TURN_ATTEMPTS, failing);
  expected.push_back(after);
  EXPECT_EQ(rec->resumed, expected);
  EXPECT_EQ(rec->sleeps, (std::vector<std::chrono::milliseconds>{1s, 2s}));
  EXPECT_EQ(record_kept, (std::vector<bool>{true, true}));
  EXPECT_TRUE(load_dropped_note("t-psyche").has_value());
  EXPECT_FALSE(fs::exists(pending_turn_path("t-psyche")));
}

TEST_F(LoopTest, LogIsPrivate) {
  prepare("private");
  rec->polls = {ready_gone(blank())};
  run(state, *rec);
  struct stat st {};
  ASSERT_EQ(::stat(state.log_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(LoopTest, HandoffThatStartsItsSuccessorEndsWithoutCleanUp) {
  prepare("handoff");
  rec->handoff_targets = {fs::path(kTarget)};
  rec->handoff_starts = true;
  EXPECT_THROW(run(state, *rec), HandedOver);
  EXPECT_EQ(log_lines(state.log_path),
            cat({start(),
                 {"poll iteration 1 starting", "HANDOFF wrapper: new target=" + kTarget,
                  "> handoff " + kTarget}}));
  EXPECT_TRUE(fs::exists(rec->ready));
}

TEST_F(LoopTest, MarkerDeliveryThatStopsFatallyEndsOnlyItself) {
  prepare("fatal");
  write_file(root() / "not-a-dir", "");
  env_.set("NUQ_HOME", (root() / "not-a-dir" / "home").string());
  route_markers(state, msg("alice", "q"), {{"REPLY", "a"}, {"NOTIFY", "b"}});
  const Lines lines = log_lines(state.log_path);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "[MARKER] REPLY to alice: 1 chars");
  EXPECT_NE(lines[1].find("[MARKER] REPLY to alice not delivered: "), std::string::npos);
  EXPECT_EQ(lines[2], "[MARKER] NOTIFY to t: 1 chars");
  // Both are owed, in their order: the delivery may go through later.
  ASSERT_EQ(state.turn.owed.markers.size(), 2u);
  EXPECT_EQ(state.turn.owed.markers[0].target, "alice");
  EXPECT_EQ(state.turn.owed.markers[1].target, "t");
}

// A marker whose target's spool refuses it for good (here the spool of
// another perch under the target's name, which only renaming the folders
// back mends) is not owed: owing it would hold every later input behind it.
// Its whole text goes to the log, and the marker after it is delivered.
TEST_F(LoopTest, AMarkerRefusedForGoodGoesWholeToTheLogAndTheRestGoOn) {
  prepare("refused");
  const fs::path kivery = common::kivery::kivery_dir();
  ASSERT_TRUE(common::spool::spool_message("bob", "x", "hello", kivery).ok());
  fs::create_directories(common::kivery::perch_dir("alice").parent_path());
  fs::rename(common::kivery::perch_dir("bob"), common::kivery::perch_dir("alice"));
  route_markers(state, msg("alice", "q"), {{"REPLY", "the answer\nin two lines"}, {"NOTIFY", "b"}});
  EXPECT_TRUE(state.turn.owed.markers.empty());
  const std::string log = read_file(state.log_path);
  EXPECT_NE(log.find("[MARKER] REPLY to alice refused: "), std::string::npos) << log;
  EXPECT_NE(log.find("its text follows:\nthe answer\nin two lines"), std::string::npos) << log;
  const auto self = common::spool::peek_all("t", kivery);
  ASSERT_TRUE(self.ok()) << self.error();
  ASSERT_EQ(self->size(), 1u);
  EXPECT_EQ((*self)[0].body, "b");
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

}  // namespace
