// What a live agent hands its psyche reaches a turn, whatever befalls the
// turn or the wrapper: the built kiv starts the real psyche wrapper with
// `live start`, the stand-in `claude` plays the psyche (failing, hanging or
// waiting when told to), and the wrapper is killed as a user's machine may
// kill it. Every wrapper and stand-in still running at the end is killed.
#include <gtest/gtest.h>
#include <signal.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/home/kivery.h"
#include "common/home/perch.h"
#include "common/messaging/registry.h"
#include "common/messaging/spool.h"
#include "common/platform/process.h"
#include "common/wrapper_shared/taken_inputs.h"
#include "kiv/event_envelope.h"
#include "kiv/send.h"
#include "live/wrapper/claude.h"
#include "live/wrapper/input_files.h"
#include "live/wrapper_finder.h"
#include "support/child_process.h"
#include "support/fake_claude.h"
#include "support/real_wrapper.h"

namespace fs = std::filesystem;
using testing_support::ChildProcess;
using testing_support::ChildSpec;
using testing_support::eventually;
using testing_support::FakeClaude;
using testing_support::read_file;
using testing_support::run_kiv;
using testing_support::write_file;

namespace {

using testing_support::SELF_SESSION;

class NothingLostTest : public testing_support::RealWrapperTest {
 protected:
  // `live start <id>` as the Self's session runs it; the wrapper's pid.
  std::uint32_t start(const std::string& id) {
    const auto run = run_kiv({"live", "start", id, "--period", "3600"}, std::nullopt,
                             {{"KIV_SESSION_ID", SELF_SESSION}});
    EXPECT_EQ(run.exit.code, 0) << run.err;
    const auto pid = live::wrapper_finder::read_pid_file(id);
    EXPECT_TRUE(pid.has_value());
    if (pid) adopt_wrapper(*pid);
    return pid.value_or(0);
  }

  bool call_waiting(int n) {
    return eventually([&] { return fake_.call_count() >= n && fake_.call(n).waiting; });
  }
  std::string stdin_of(int n) { return fake_.call(n).stdin_text.value_or(""); }

  static void kill_now(std::uint32_t pid) { ::kill(static_cast<pid_t>(pid), SIGKILL); }
  static bool ended(std::uint32_t pid) {
    return eventually([&] { return !common::process::is_alive(pid); });
  }

  std::string wrapper_log(const std::string& id) {
    return read_file(common::kivery::nuq_home() / "logs" / id / "wrapper.log");
  }

  fs::path project() const { return fs::current_path(); }

  // How many stand-in runs so far were given `text`.
  int runs_given(const std::string& text) {
    int count = 0;
    for (int n = 1; n <= fake_.call_count(); ++n) {
      if (stdin_of(n).find(text) != std::string::npos) ++count;
    }
    return count;
  }

  // Once the wrapper's inner poll of `id` listens on the psyche's perch.
  static bool inner_poll_listens(const std::string& id) {
    return eventually([&] {
      const auto row = common::registry::lookup(id + "-psyche", common::kivery::kivery_dir());
      return row && row->pid && common::process::is_alive(*row->pid);
    });
  }

  // The wrapper with everything in its session (inner poll, turn), killed
  // as a machine that stops them does.
  static void kill_tree(std::uint32_t wrapper) {
    ::kill(-static_cast<pid_t>(wrapper), SIGKILL);
    ::kill(static_cast<pid_t>(wrapper), SIGKILL);
  }

  // After a start: `text` has reached a turn, and the wrapper has gone on
  // to poll again (no second turn on it follows). The count of runs that
  // were given it.
  int reached_once_polling(const std::string& text) {
    EXPECT_TRUE(eventually([&] { return runs_given(text) >= 1; })) << wrapper_log("x");
    EXPECT_TRUE(eventually([&] {
      const std::string log = wrapper_log("x");
      return log.find("poll iteration 2 starting") != std::string::npos;
    })) << wrapper_log("x");
    EXPECT_TRUE(eventually([&] {
      return !fs::exists(live::wrapper::pending_turn_path("x-psyche")) &&
             !fs::exists(common::taken_inputs::taken_inputs_path("x-psyche"));
    })) << wrapper_log("x");
    return runs_given(text);
  }

  // After a start that may have nothing left to do (the wrapper killed
  // may have finished the turn itself): `text` has reached a run, nothing
  // of it waits anywhere (the psyche's spool, the wrapper's turn files), and
  // the running wrapper polls with no turn of its own under way. The count
  // of runs that were given it.
  int reached_and_settled(const std::string& text) {
    EXPECT_TRUE(eventually([&] {
      if (runs_given(text) < 1) return false;
      if (fs::exists(live::wrapper::pending_turn_path("x-psyche")) ||
          fs::exists(common::taken_inputs::taken_inputs_path("x-psyche"))) {
        return false;
      }
      const auto waiting = common::spool::any_pending("x-psyche", common::kivery::kivery_dir());
      if (!waiting.ok() || *waiting) return false;
      const std::string log = wrapper_log("x");
      const auto polling = log.rfind("poll iteration ");
      const auto turn = log.rfind("[STDIN]");
      return polling != std::string::npos && (turn == std::string::npos || polling > turn);
    })) << wrapper_log("x");
    return runs_given(text);
  }
};

TEST_F(NothingLostTest, ASignoffSentWhileATurnRunsReachesTheFinalTurn) {
  const std::uint32_t wrapper = start("x");
  ASSERT_TRUE(call_done(1));  // the fresh session
  const fs::path release = root() / "release";
  fake_.queue(2, {{"wait_for", release.string()}, {"stdout", FakeClaude::json_result("Noted.")}});

  const auto communed = run_kiv({"live", "commune", "x"}, std::string("last commune of the day"));
  ASSERT_EQ(communed.exit.code, 0) << communed.err;
  ASSERT_TRUE(call_waiting(2));
  EXPECT_NE(stdin_of(2).find("last commune of the day"), std::string::npos);

  // Nobody listens on the psyche's perch during the turn: the signoff waits
  // in its spool, and the Self's perch is stopped at once.
  const auto signed_off =
      run_kiv({"live", "signoff", "x", "--message", "FINAL-X: ship it tomorrow"});
  ASSERT_EQ(signed_off.exit.code, 0) << signed_off.err;
  EXPECT_NE(signed_off.out.find("signoff spooled for 'x-psyche'"), std::string::npos)
      << signed_off.out;
  write_file(release, "");

  ASSERT_TRUE(ended(wrapper)) << wrapper_log("x");
  ASSERT_EQ(fake_.call_count(), 3) << wrapper_log("x");
  EXPECT_EQ(fake_.call(3).args()[1], "--resume");
  EXPECT_NE(stdin_of(3).find("FINAL COMMUNE:<br>FINAL-X: ship it tomorrow"), std::string::npos)
      << stdin_of(3);
  const std::string log = wrapper_log("x");
  EXPECT_NE(log.find("Final psyche invocation complete, wrapper exiting"), std::string::npos);
  EXPECT_EQ(log.find("orphan confirmed"), std::string::npos) << log;
  // No signoff is left over for the next start to discard.
  const auto rows = common::spool::peek_all("x-psyche", common::kivery::kivery_dir());
  ASSERT_TRUE(rows.ok());
  EXPECT_TRUE(rows->empty());
}

TEST_F(NothingLostTest, ASignoffSentDuringTheFirstTurnIsTheCurrentOne) {
  const fs::path release = root() / "release";
  fake_.queue(1, {{"wait_for", release.string()}, {"stdout", FakeClaude::json_result("Ready.")}});
  const std::uint32_t wrapper = start("x");
  ASSERT_TRUE(call_waiting(1));  // the fresh session, held

  const auto signed_off =
      run_kiv({"live", "signoff", "x", "--message", "FINAL-X: the first day was short"});
  ASSERT_EQ(signed_off.exit.code, 0) << signed_off.err;
  EXPECT_NE(signed_off.out.find("signoff spooled for 'x-psyche'"), std::string::npos)
      << signed_off.out;
  write_file(release, "");

  ASSERT_TRUE(ended(wrapper)) << wrapper_log("x");
  ASSERT_EQ(fake_.call_count(), 2) << wrapper_log("x");
  EXPECT_EQ(fake_.call(2).args()[1], "--resume");
  EXPECT_NE(stdin_of(2).find("<EVENT type=\"init_signoff\""), std::string::npos) << stdin_of(2);
  EXPECT_NE(stdin_of(2).find("FINAL COMMUNE:<br>FINAL-X: the first day was short"),
            std::string::npos)
      << stdin_of(2);
  const std::string log = wrapper_log("x");
  EXPECT_EQ(log.find("stale INIT_SIGNOFF"), std::string::npos) << log;
  EXPECT_EQ(log.find("orphan confirmed"), std::string::npos) << log;
  EXPECT_NE(log.find("Final psyche invocation complete, wrapper exiting"), std::string::npos);
}

TEST_F(NothingLostTest, ASignoffSentWhileTheWrapperWasDeadReachesThePsycheAfterARevive) {
  const std::uint32_t first = start("x");
  ASSERT_TRUE(call_done(1));
  // The wrapper with its inner poll, as a machine that stops them does.
  ::kill(-static_cast<pid_t>(first), SIGKILL);
  ASSERT_TRUE(ended(first));

  const auto signed_off = run_kiv({"live", "signoff", "x", "--message", "FINAL-Y: keep the notes"});
  ASSERT_EQ(signed_off.exit.code, 0) << signed_off.err;
  EXPECT_NE(signed_off.out.find("signoff spooled for 'x-psyche'"), std::string::npos)
      << signed_off.out;

  const auto revived = run_kiv({"live", "revive", "x", "--period", "3600"}, std::nullopt,
                               {{"KIV_SESSION_ID", SELF_SESSION}});
  ASSERT_EQ(revived.exit.code, 0) << revived.err;
  const auto second = live::wrapper_finder::read_pid_file("x");
  ASSERT_TRUE(second.has_value());
  adopt_wrapper(*second);

  ASSERT_TRUE(call_done(3)) << wrapper_log("x");  // the new session, then the stale signoff
  EXPECT_EQ(fake_.call(3).args()[1], "--resume");
  EXPECT_NE(stdin_of(3).find("<EVENT type=\"stale_signoff\""), std::string::npos) << stdin_of(3);
  EXPECT_NE(stdin_of(3).find("FINAL COMMUNE:<br>FINAL-Y: keep the notes"), std::string::npos)
      << stdin_of(3);
  // It did not end the new wrapper.
  ASSERT_TRUE(eventually([&] {
    return wrapper_log("x").find("poll iteration 2 starting") != std::string::npos;
  })) << wrapper_log("x");
  EXPECT_TRUE(common::process::is_alive(*second));
  EXPECT_FALSE(fs::exists(live::wrapper::pending_turn_path("x-psyche")));
}

TEST_F(NothingLostTest, AFailedFinalTurnIsRetriedAndThenKeptForTheNextStart) {
  fake_.keep_prompts();  // as the client does: the session shows the input
  const std::uint32_t first = start("x");
  ASSERT_TRUE(call_done(1));
  for (int n = 2; n <= 4; ++n) fake_.queue(n, {{"exit", 1}, {"stderr", "API Error: overloaded"}});

  const auto signed_off = run_kiv({"live", "signoff", "x", "--message", "FINAL-Z: try again"});
  ASSERT_EQ(signed_off.exit.code, 0) << signed_off.err;
  ASSERT_TRUE(ended(first)) << wrapper_log("x");
  ASSERT_EQ(fake_.call_count(), 4) << wrapper_log("x");
  // The session holds the final input since the first attempt: the later
  // ones send the continuation, never the input again.
  EXPECT_NE(stdin_of(2).find("FINAL COMMUNE:<br>FINAL-Z: try again"), std::string::npos);
  for (int n = 3; n <= 4; ++n) {
    EXPECT_EQ(stdin_of(n).find("FINAL-Z"), std::string::npos) << n;
    EXPECT_NE(stdin_of(n).find(live::wrapper::CONTINUATION_TEXT), std::string::npos) << n;
  }
  const auto kept = live::wrapper::load_pending_turn("x-psyche");
  ASSERT_TRUE(kept.has_value()) << wrapper_log("x");
  EXPECT_NE(kept->delivery.find("FINAL-Z: try again"), std::string::npos);

  // The next start hands it to the psyche, and goes on.
  const std::uint32_t second = start("x");
  ASSERT_TRUE(call_done(6)) << wrapper_log("x");
  EXPECT_NE(stdin_of(6).find("<EVENT type=\"stale_signoff\""), std::string::npos) << stdin_of(6);
  EXPECT_NE(stdin_of(6).find("FINAL COMMUNE:<br>FINAL-Z: try again"), std::string::npos);
  ASSERT_TRUE(eventually([&] {
    return wrapper_log("x").find("poll iteration 2 starting") != std::string::npos;
  })) << wrapper_log("x");
  EXPECT_TRUE(common::process::is_alive(second));
  EXPECT_FALSE(fs::exists(live::wrapper::pending_turn_path("x-psyche")));
}

TEST_F(NothingLostTest, ADropClaimedByAKilledWrapperIsConsumedAfterARestart) {
  const std::uint32_t first = start("x");
  ASSERT_TRUE(call_done(1));
  fake_.queue(2, {{"hang", true}});
  const fs::path drop = project() / ".claude" / "x-commune.md";
  write_file(drop, "keep this thought");
  ASSERT_TRUE(
      kiv::send::deliver_body("x-psyche", "x",
                              kiv::poll::compose_file_drop_event("commune", drop.string(), "x"))
          .ok());
  ASSERT_TRUE(eventually([&] {
    return fake_.call_count() >= 2 && stdin_of(2).find("keep this thought") != std::string::npos;
  }));
  EXPECT_FALSE(fs::exists(drop));  // claimed for the turn

  kill_now(first);
  kill_now(static_cast<std::uint32_t>(fake_.call(2).pid.value()));
  ASSERT_TRUE(ended(first));
  ASSERT_TRUE(ended(static_cast<std::uint32_t>(fake_.call(2).pid.value())));

  start("x");
  ASSERT_TRUE(call_done(4)) << wrapper_log("x");  // the new session, then the drop's turn
  EXPECT_EQ(fake_.call(4).args()[1], "--resume");
  EXPECT_NE(stdin_of(4).find(">keep this thought</EVENT>"), std::string::npos) << stdin_of(4);
  ASSERT_TRUE(eventually([&] {
    for (const auto& entry : fs::directory_iterator(drop.parent_path())) {
      if (entry.path().filename().string().find("x-commune.md") != std::string::npos) return false;
    }
    return true;
  }));
}

TEST_F(NothingLostTest, ADropWhoseTurnFailedIsAnnouncedAgainWhileTheSelfPolls) {
  start("x");
  ASSERT_TRUE(call_done(1));
  ChildSpec self_poll;
  self_poll.program = testing_support::kiv_exe();
  self_poll.args = {"poll", "x", "listen", "--live"};
  self_poll.set_env = {{"KIV_SESSION_ID", SELF_SESSION}};
  ChildProcess poll(self_poll);

  fake_.queue(2, {{"exit", 1}, {"stderr", "overloaded"}});
  const fs::path drop = project() / ".claude" / "x-commune.md";
  write_file(drop, "a thought worth a second try");
  ASSERT_TRUE(call_done(3)) << wrapper_log("x");
  for (int n = 2; n <= 3; ++n) {
    EXPECT_NE(stdin_of(n).find(">a thought worth a second try</EVENT>"), std::string::npos) << n;
  }
  ASSERT_TRUE(eventually([&] {
    return wrapper_log("x").find("[FILE-DROP] consumed kind=commune") != std::string::npos;
  })) << wrapper_log("x");
  EXPECT_FALSE(fs::exists(drop));
}

TEST_F(NothingLostTest, ACommuneWhoseTurnFailsReachesTheNextTurn) {
  fake_.keep_prompts();  // as the client does: the session shows the input
  start("x");
  ASSERT_TRUE(call_done(1));
  const fs::path release = root() / "release";
  fake_.queue(2, {{"exit", 1}, {"stderr", "overloaded"}});
  fake_.queue(3, {{"wait_for", release.string()}, {"stdout", FakeClaude::json_result("Noted.")}});
  const auto communed = run_kiv({"live", "commune", "x"}, std::string("split the parser"));
  ASSERT_EQ(communed.exit.code, 0) << communed.err;

  ASSERT_TRUE(call_waiting(3)) << wrapper_log("x");
  EXPECT_NE(stdin_of(2).find(">split the parser</EVENT>"), std::string::npos);
  // The session holds the commune already: the retry continues it.
  EXPECT_EQ(stdin_of(3).find("split the parser"), std::string::npos) << stdin_of(3);
  EXPECT_NE(stdin_of(3).find(live::wrapper::CONTINUATION_TEXT), std::string::npos);
  EXPECT_EQ(fake_.call(3).args()[1], "--resume");
  EXPECT_NE(wrapper_log("x").find("[RETRY] turn failed (attempt 1/3)"), std::string::npos);
  // The cursor waits for a good turn: the echo commune keeps the window.
  const fs::path cursor = common::kivery::last_commune_epoch_path("x");
  EXPECT_FALSE(fs::exists(cursor));

  write_file(release, "");
  ASSERT_TRUE(call_done(3));
  ASSERT_TRUE(eventually([&] { return fs::exists(cursor); }));
  const std::int64_t moved = common::kivery::read_last_commune_epoch("x");
  EXPECT_GT(moved, 0);
  EXPECT_LE(moved, static_cast<std::int64_t>(common::kivery::now_epoch_secs()));
  EXPECT_FALSE(fs::exists(live::wrapper::pending_turn_path("x-psyche")));
}

// A turn that failed before the client kept its prompt (or a client that
// keeps its transcripts where kiv does not look): nothing shows that the
// session holds the commune, so the retry sends it whole.
TEST_F(NothingLostTest, ACommuneWhoseSessionDoesNotShowItIsSentWholeAgain) {
  start("x");
  const fs::path release = root() / "release";
  fake_.queue(2, {{"exit", 1}});
  fake_.queue(3, {{"wait_for", release.string()}, {"stdout", FakeClaude::json_result("Noted.")}});
  const auto communed = run_kiv({"live", "commune", "x"}, std::string("keep the parser whole"));
  ASSERT_EQ(communed.exit.code, 0) << communed.err;

  ASSERT_TRUE(call_waiting(3)) << wrapper_log("x");
  EXPECT_NE(stdin_of(2).find(">keep the parser whole</EVENT>"), std::string::npos);
  EXPECT_NE(stdin_of(3).find(">keep the parser whole</EVENT>"), std::string::npos) << stdin_of(3);
  EXPECT_EQ(stdin_of(3).find(live::wrapper::CONTINUATION_TEXT), std::string::npos);
  EXPECT_EQ(fake_.call(3).args()[1], "--resume");
  write_file(release, "");
  ASSERT_TRUE(call_done(3));
  ASSERT_TRUE(eventually([&] { return !fs::exists(live::wrapper::pending_turn_path("x-psyche")); }))
      << wrapper_log("x");
}

// `live stop` may reach the wrapper at any moment around a turn's end: while
// the turn runs, as it answers, as it fails. The wrapper ends its step and
// settles the input's record before it ends, so after the next `live start`
// each input is answered by exactly one turn that ran to its end, and no
// session that holds an input is sent it whole again.
TEST_F(NothingLostTest, AStopAroundATurnsEndNeitherLosesNorRepeatsAnInput) {
  fake_.keep_prompts();  // as the client does
  enum class Moment { WhileItRuns, AsItAnswers, AsItFails };
  struct Road {
    const char* name;
    std::function<void(const std::string&)> send;
  };
  const std::vector<Road> roads{
      {"message",
       [](const std::string& text) {
         ASSERT_TRUE(kiv::send::deliver_body("x-psyche", "x", text).ok());
       }},
      {"commune",
       [](const std::string& text) {
         const auto run = run_kiv({"live", "commune", "x"}, text);
         ASSERT_EQ(run.exit.code, 0) << run.err;
       }},
      {"signoff",
       [](const std::string& text) {
         const auto run = run_kiv({"live", "signoff", "x", "--message", text});
         ASSERT_EQ(run.exit.code, 0) << run.err;
       }},
  };
  const fs::path release = root() / "release";
  write_file(release, "");
  int road_n = 0;
  for (const Road& road : roads) {
    for (const Moment moment : {Moment::WhileItRuns, Moment::AsItAnswers, Moment::AsItFails}) {
      const std::string text =
          "STOP-" + std::to_string(++road_n) + "-" + road.name + " keep this once";
      SCOPED_TRACE(text);
      const int init = fake_.call_count() + 1;
      const std::uint32_t wrapper = start("x");
      ASSERT_TRUE(call_done(init)) << wrapper_log("x");
      const int turn = init + 1;
      const fs::path held = root() / ("hold-" + std::to_string(road_n));
      switch (moment) {
        case Moment::WhileItRuns:
          fake_.queue(turn, {{"wait_for", held.string()}});
          break;
        case Moment::AsItAnswers:
          fake_.queue(turn,
                      {{"stdout", FakeClaude::json_result("Noted.")}, {"signal_parent", true}});
          break;
        case Moment::AsItFails:
          fake_.queue(turn, {{"exit", 1}, {"stderr", "overloaded"}, {"signal_parent", true}});
          break;
      }
      road.send(text);
      if (moment == Moment::WhileItRuns) {
        ASSERT_TRUE(call_waiting(turn)) << wrapper_log("x");
      } else {
        ASSERT_TRUE(call_done(turn)) << wrapper_log("x");
      }
      const auto stopped = run_kiv({"live", "stop", "x"});
      ASSERT_TRUE(ended(wrapper)) << wrapper_log("x");

      // The next start: every later run goes well.
      start("x");
      ASSERT_TRUE(eventually([&] {
        const std::string log = wrapper_log("x");
        return fake_.call_count() > turn && fake_.call(turn + 1).done &&
               !fs::exists(live::wrapper::pending_turn_path("x-psyche")) &&
               !fs::exists(common::taken_inputs::taken_inputs_path("x-psyche")) &&
               runs_given(text) >= 1;
      })) << wrapper_log("x");
      ASSERT_TRUE(eventually([&] {
        // Settled: no run of ours is under way.
        for (int n = turn + 1; n <= fake_.call_count(); ++n) {
          if (!fake_.call(n).done) return false;
        }
        return true;
      })) << wrapper_log("x");

      int answered = 0;
      std::map<std::string, int> whole_by_session;
      for (int n = turn; n <= fake_.call_count(); ++n) {
        const auto call = fake_.call(n);
        const std::string given = call.stdin_text.value_or("");
        if (given.find(text) == std::string::npos) continue;
        ++whole_by_session[call.args().at(2)];
        const bool failed = n == turn && moment == Moment::AsItFails;
        if (call.done && !failed) ++answered;
      }
      EXPECT_EQ(answered, 1) << wrapper_log("x");
      for (const auto& [session, count] : whole_by_session) {
        EXPECT_EQ(count, 1) << "session " << session << " was sent it whole " << count << " times\n"
                            << wrapper_log("x");
      }
      (void)stopped;
      write_file(held, "");
      // Down again for the next case.
      const auto pid = live::wrapper_finder::read_pid_file("x");
      const auto down = run_kiv({"live", "stop", "x"});
      if (pid) {
        ASSERT_TRUE(ended(*pid)) << down.err;
      }
    }
  }
}

TEST_F(NothingLostTest, AnInputWhoseTurnsAllFailIsLoggedWholeAndDropped) {
  fake_.keep_prompts();  // as the client does: the session shows the input
  start("x");
  ASSERT_TRUE(call_done(1));
  for (int n = 2; n <= 4; ++n) fake_.queue(n, {{"exit", 1}});
  ASSERT_EQ(run_kiv({"send", "x-psyche", "alice"}, std::string("hello, psyche")).exit.code, 0);
  ASSERT_TRUE(call_done(4));
  // The session holds it from the first attempt on: the others continue
  // it, and it stands in the session's prompts once.
  EXPECT_EQ(runs_given("hello, psyche"), 1);
  EXPECT_NE(stdin_of(2).find("hello, psyche"), std::string::npos);
  ASSERT_TRUE(eventually([&] {
    return wrapper_log("x").find("[RETRY] dropped that input after 3 failed turn(s)") !=
           std::string::npos;
  })) << wrapper_log("x");
  const std::string log = wrapper_log("x");
  EXPECT_NE(log.find("[RETRY] running the input of a failed turn again (attempt 3/3"),
            std::string::npos);
  EXPECT_NE(log.find(">>>  <EVENT type=\"msg\" from=\"alice\">hello, psyche</EVENT>"),
            std::string::npos)
      << log;
  // The input is logged whole and said dropped before its file goes.
  EXPECT_TRUE(eventually([] { return !fs::exists(live::wrapper::pending_turn_path("x-psyche")); }));

  // The wrapper goes on with the next message.
  ASSERT_EQ(run_kiv({"send", "x-psyche", "alice"}, std::string("next one")).exit.code, 0);
  ASSERT_TRUE(call_done(5));
  EXPECT_NE(stdin_of(5).find("next one"), std::string::npos);
  EXPECT_EQ(stdin_of(5).find("hello, psyche"), std::string::npos);
  // The dropped input may stand in the session: the turn is told whose it
  // was, so that its markers answer only the new message.
  EXPECT_NE(stdin_of(5).find("[Dropped input: a message from alice ("), std::string::npos)
      << stdin_of(5);
  EXPECT_LT(stdin_of(5).find("[Dropped input"), stdin_of(5).find("next one"));
}

// A message whose text reads as one of the wrapper's controls keeps the
// control's meaning but runs no more than its own turn (or its echo
// commune), its record goes, and the message after it reaches a turn:
// whether it came over the inner poll's listener or waited in the spool.
TEST_F(NothingLostTest, AMessageThatReadsAsAControlIsSettledOnce) {
  const std::string uuid = "12345678-1234-1234-1234-123456789012";
  struct Control {
    const char* name;
    std::string body;  // "{tag}" stands for the case's own mark
    int turns;         // psyche turns that are given it
  };
  const std::vector<Control> controls{
      {"the pulse's trigger word first", "PULSE_TRIGGER (sent by p1) {tag}", 1},
      {"the trigger word on a later line", "first line {tag}\n  PULSE_TRIGGER (sent by p1)", 1},
      {"the echo commune's control line",
       "FIRE_ECHO_COMMUNE_NOW prior_session=" + uuid + " forward_to_self=true source=clear {tag}",
       0},
      {"the control line with a malformed session id",
       "FIRE_ECHO_COMMUNE_NOW prior_session=not-a-uuid forward_to_self=true source=clear {tag}", 1},
      {"a typed envelope's opening text", "<EVENT type=\"note\" from=\"p1\">{tag} opening only", 1},
  };
  start("x");
  ASSERT_TRUE(call_done(1));
  fake_.queue_default({{"stdout", FakeClaude::json_result("Noted.")}});
  const fs::path release = root() / "release";
  int n = 0;
  for (const Control& control : controls) {
    for (const bool spooled : {false, true}) {
      const std::string tag = "CASE-" + std::to_string(++n) + "-";
      std::string body = control.body;
      body.replace(body.find("{tag}"), 5, tag);
      const std::string after = "after " + tag;
      SCOPED_TRACE(std::string(control.name) + (spooled ? ", spooled" : ", over the listener"));
      const fs::path held = release.string() + "-" + tag;
      if (spooled) {
        // A turn holds the wrapper: nobody listens on the psyche's perch.
        const int hold = fake_.call_count() + 1;
        fake_.queue(hold,
                    {{"wait_for", held.string()}, {"stdout", FakeClaude::json_result("Noted.")}});
        ASSERT_EQ(run_kiv({"send", "x-psyche", "p1"}, "hold " + tag).exit.code, 0);
        ASSERT_TRUE(call_waiting(hold)) << wrapper_log("x");
      } else {
        ASSERT_TRUE(inner_poll_listens("x"));
      }
      ASSERT_EQ(run_kiv({"send", "x-psyche", "p1"}, body).exit.code, 0);
      ASSERT_EQ(run_kiv({"send", "x-psyche", "p1"}, after).exit.code, 0);
      if (spooled) write_file(held, "");
      EXPECT_EQ(reached_and_settled(after), 1);
      EXPECT_EQ(runs_given(tag) - runs_given(after) - (spooled ? 1 : 0), control.turns)
          << wrapper_log("x");
    }
  }
}

// A turn whose program dies by a signal nobody here sent (the kernel's
// out-of-memory killer sends SIGKILL) failed: it counts, and after its last
// try the input is dropped with its note and the next message runs.
TEST_F(NothingLostTest, ATurnKilledByASignalNobodySentCountsAsFailed) {
  start("x");
  ASSERT_TRUE(call_done(1));
  for (int n = 2; n <= 4; ++n) fake_.queue(n, {{"kill_self_signal", SIGKILL}});
  ASSERT_EQ(run_kiv({"send", "x-psyche", "alice"}, std::string("killed each time")).exit.code, 0);
  ASSERT_TRUE(eventually([&] {
    return wrapper_log("x").find("[RETRY] dropped that input after 3 failed turn(s)") !=
           std::string::npos;
  })) << wrapper_log("x");
  const std::string log = wrapper_log("x");
  EXPECT_NE(log.find("[PSYCHE] resume ended by signal 9 that nobody here asked for; a failed "
                     "turn"),
            std::string::npos)
      << log;
  EXPECT_EQ(fake_.call_count(), 4) << log;
  ASSERT_EQ(run_kiv({"send", "x-psyche", "alice"}, std::string("next one")).exit.code, 0);
  ASSERT_TRUE(call_done(5)) << wrapper_log("x");
  EXPECT_NE(stdin_of(5).find("next one"), std::string::npos);
}

TEST_F(NothingLostTest, AKilledWrapperTakesItsTurnAlongAndTheNextWrapperRunsItsInput) {
  const std::uint32_t first = start("x");
  ASSERT_TRUE(call_done(1));
  fake_.queue(2, {{"hang", true}});
  ASSERT_EQ(run_kiv({"send", "x-psyche", "alice"}, std::string("are you there?")).exit.code, 0);
  ASSERT_TRUE(eventually([&] { return fake_.call_count() >= 2 && fake_.call(2).pid; }));
  const auto turn = static_cast<std::uint32_t>(*fake_.call(2).pid);

  // Only the wrapper: its turn runs in a process group of its own.
  kill_now(first);
  ASSERT_TRUE(ended(first));
  EXPECT_TRUE(ended(turn)) << "the turn's claude outlived its wrapper";

  start("x");
  ASSERT_TRUE(call_done(4)) << wrapper_log("x");  // the new session, then the message again
  EXPECT_NE(stdin_of(4).find("are you there?"), std::string::npos) << stdin_of(4);
}

// The inner poll has taken a commune (printed, marked, answered) and the
// wrapper has not yet read it: the poll saved it first, so the wrapper's
// end then (a kill, or the user's `live stop`) loses nothing.
TEST_F(NothingLostTest, AWrapperEndedAfterItsPollTookACommuneLosesNothing) {
  for (const bool by_live_stop : {false, true}) {
    SCOPED_TRACE(by_live_stop ? "live stop" : "SIGKILL");
    const std::uint32_t wrapper = start("x");
    ASSERT_TRUE(inner_poll_listens("x"));
    const std::string text = by_live_stop ? "taken, then a stop" : "taken, then a kill";
    ::kill(static_cast<pid_t>(wrapper), SIGSTOP);  // it cannot read the poll's output
    const auto communed = run_kiv({"live", "commune", "x"}, text);
    ASSERT_EQ(communed.exit.code, 0) << communed.err;
    // The poll has taken it and ended (its listener's row goes with it).
    ASSERT_TRUE(eventually([] {
      return !common::registry::lookup("x-psyche", common::kivery::kivery_dir()).has_value();
    }));
    if (by_live_stop) {
      const auto stopped = run_kiv({"live", "stop", "x"});
      EXPECT_EQ(stopped.exit.code, 0) << stopped.err;
    } else {
      kill_tree(wrapper);
    }
    ASSERT_TRUE(ended(wrapper));

    const std::uint32_t next = start("x");
    EXPECT_EQ(reached_once_polling(text), 1);
    kill_tree(next);
    ASSERT_TRUE(ended(next));
  }
}

// A kill right after the sender's command returned: whatever the inner poll
// had done with it by then, the input reaches a later turn, and twice at
// most (a kill between the poll's save and its mark).
TEST_F(NothingLostTest, AKillRightAfterASenderReturnedLosesNothing) {
  struct Case {
    std::vector<std::string> args;
    std::string body;
    std::string seen;  // what the later turn is given
  };
  const std::vector<Case> cases = {
      {{"live", "commune", "x"}, "a commune before the kill", "a commune before the kill"},
      {{"send", "x-psyche", "bob"}, "a message before the kill", "a message before the kill"},
      {{"live", "signoff", "x", "--message", "FINAL-K: before the kill"},
       "",
       "FINAL-K: before the kill"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1]);
    const std::uint32_t wrapper = start("x");
    ASSERT_TRUE(inner_poll_listens("x"));
    const int before = runs_given(c.seen);
    const auto sent = run_kiv(c.args, c.body.empty() ? std::nullopt : std::optional(c.body));
    ASSERT_EQ(sent.exit.code, 0) << sent.err;
    kill_tree(wrapper);
    ASSERT_TRUE(ended(wrapper));

    start("x");
    const int given = reached_and_settled(c.seen) - before;
    EXPECT_GE(given, 1);
    EXPECT_LE(given, 2);
    const auto current = live::wrapper_finder::read_pid_file("x");
    ASSERT_TRUE(current.has_value());
    kill_tree(*current);
    ASSERT_TRUE(ended(*current));
  }
}

// A user's own commands: a commune while `live stop` ends the psyche. Both
// say they did their part; the next start hands the commune to the psyche.
TEST_F(NothingLostTest, ACommuneRacingALiveStopReachesTheNextStart) {
  const std::uint32_t wrapper = start("x");
  ASSERT_TRUE(call_done(1));
  ASSERT_TRUE(inner_poll_listens("x"));
  ChildSpec commune;
  commune.program = testing_support::kiv_exe();
  commune.args = {"live", "commune", "x"};
  commune.input = "said while it stopped";
  ChildProcess communing(commune);
  const auto stopped = run_kiv({"live", "stop", "x"});
  EXPECT_EQ(stopped.exit.code, 0) << stopped.err;
  const auto communed = communing.finish();
  ASSERT_TRUE(communed.has_value());
  ASSERT_EQ(communed->code, 0) << communing.err();
  ASSERT_TRUE(ended(wrapper));

  start("x");
  const int given = reached_once_polling("said while it stopped");
  EXPECT_GE(given, 1);
  EXPECT_LE(given, 2);
}

// A message folded into the final turn (sent, with the signoff, while
// another turn ran) gets its REPLY.
TEST_F(NothingLostTest, AReplyInTheFinalTurnReachesTheSenderOfTheMessageItCarried) {
  const std::uint32_t wrapper = start("x");
  ASSERT_TRUE(call_done(1));
  const fs::path release = root() / "release";
  fake_.queue(2, {{"wait_for", release.string()}, {"stdout", FakeClaude::json_result("Noted.")}});
  fake_.queue(3, {{"stdout", FakeClaude::json_result("Signing off.\n[REPLY]carol: see you "
                                                     "tomorrow[/REPLY]")}});
  ASSERT_EQ(run_kiv({"send", "x-psyche", "bob"}, std::string("bob asks")).exit.code, 0);
  ASSERT_TRUE(call_waiting(2));
  ASSERT_EQ(run_kiv({"send", "x-psyche", "carol"}, std::string("carol asks")).exit.code, 0);
  ASSERT_EQ(run_kiv({"live", "signoff", "x", "--message", "FINAL: done"}).exit.code, 0);
  write_file(release, "");

  ASSERT_TRUE(ended(wrapper)) << wrapper_log("x");
  ASSERT_EQ(fake_.call_count(), 3) << wrapper_log("x");
  EXPECT_NE(stdin_of(3).find("carol asks"), std::string::npos) << stdin_of(3);
  const auto rows = common::spool::peek_all("carol", common::kivery::kivery_dir());
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 1u) << wrapper_log("x");
  EXPECT_EQ(rows->front().body, "carol: see you tomorrow");
  EXPECT_EQ(rows->front().from_id, "x-psyche");
}

// Stopping the agent during a turn is no failure of the turn: after three
// such stops the input still runs, whole, in the next start's session.
TEST_F(NothingLostTest, ThreeStopsDuringATurnDoNotUseUpItsInput) {
  start("x");
  ASSERT_TRUE(call_done(1));
  for (int n = 2; n <= 6; n += 2) fake_.queue(n, {{"hang", true}});
  ASSERT_EQ(run_kiv({"send", "x-psyche", "alice"}, std::string("stopped three times")).exit.code,
            0);
  for (int n = 2; n <= 6; n += 2) {
    SCOPED_TRACE(n);
    ASSERT_TRUE(eventually([&] {
      return fake_.call_count() >= n && fake_.call(n).stdin_text.has_value();
    })) << wrapper_log("x");
    EXPECT_NE(stdin_of(n).find("stopped three times"), std::string::npos) << stdin_of(n);
    const auto stopped = run_kiv({"live", "stop", "x"});
    ASSERT_EQ(stopped.exit.code, 0) << stopped.err;
    start("x");
  }
  ASSERT_TRUE(call_done(8)) << wrapper_log("x");
  EXPECT_NE(stdin_of(8).find("stopped three times"), std::string::npos) << stdin_of(8);
  EXPECT_EQ(wrapper_log("x").find("dropped that input"), std::string::npos) << wrapper_log("x");
  EXPECT_TRUE(eventually([] { return !fs::exists(live::wrapper::pending_turn_path("x-psyche")); }));
}

// The client's streamed output as it begins to retry a refused login.
const std::string kRefusedLoginRetry =
    std::string(R"({"type":"system","subtype":"init"})") + "\n" +
    R"({"type":"system","subtype":"api_retry","attempt":1,"max_retries":10,)"
    R"("retry_delay_ms":559,"error_status":401,"error":"authentication_failed"})" +
    "\n";

// The messages in the Self's spool that tell it the psyche's turns cannot
// run.
int fault_notices(const std::string& self) {
  const auto rows = common::spool::peek_all(self, common::kivery::kivery_dir());
  int count = 0;
  if (!rows.ok()) return count;
  for (const auto& row : *rows) {
    if (row.body.find("cannot run its turns") != std::string::npos) ++count;
  }
  return count;
}

// A first turn that outlasts the start's wait and then meets a refused
// login: the start has said Started, so the Self hears of it at once, and
// only once, though the next turn meets it too.
TEST_F(NothingLostTest, AFaultAfterTheStartsWaitReachesTheSelfOnce) {
  const fs::path release = root() / "release";
  fake_.queue(1, {{"wait_for", release.string()}, {"stdout", kRefusedLoginRetry}, {"hang", true}});
  fake_.queue(2, {{"stdout", kRefusedLoginRetry}, {"hang", true}});
  start("x");
  write_file(release, "");
  ASSERT_TRUE(eventually([&] { return fault_notices("x") >= 1; })) << wrapper_log("x");
  const auto communed = run_kiv({"live", "commune", "x"}, std::string("split the parser"));
  ASSERT_EQ(communed.exit.code, 0) << communed.err;
  ASSERT_TRUE(eventually([&] {
    return wrapper_log("x").find("[FAULT] next try in") != std::string::npos;
  })) << wrapper_log("x");
  EXPECT_EQ(fault_notices("x"), 1);
  EXPECT_NE(stdin_of(2).find("split the parser"), std::string::npos) << stdin_of(2);
}

// A fault the start saw within its wait is the start's to tell: the user
// reads it, the Self is not told as well.
TEST_F(NothingLostTest, AFaultTheStartReportsIsNotToldToTheSelf) {
  fake_.queue(1, {{"stdout", kRefusedLoginRetry}, {"hang", true}});
  const auto started = run_kiv({"live", "start", "x", "--period", "3600"}, std::nullopt,
                               {{"KIV_SESSION_ID", SELF_SESSION}});
  const auto pid = live::wrapper_finder::read_pid_file("x");
  if (pid) adopt_wrapper(*pid);
  ASSERT_EQ(started.exit.code, 1) << started.out << started.err;
  EXPECT_FALSE(live::wrapper_finder::find_wrapper("x").has_value());
  EXPECT_EQ(fault_notices("x"), 0) << wrapper_log("x");
}

TEST_F(NothingLostTest, TwoHomesWithoutNuqHomeDoNotSeeEachOthersWrappers) {
  // Both homes are the platform default of their HOME, as on a user's
  // machine; nothing but HOME tells them apart.
  const fs::path home_a = root() / "user-a";
  const fs::path home_b = root() / "user-b";
  const auto as = [&](const fs::path& home, std::vector<std::string> args) {
    ChildSpec spec;
    spec.program = testing_support::kiv_exe();
    spec.args = std::move(args);
    spec.set_env = {{"HOME", home.string()}, {"KIV_SESSION_ID", SELF_SESSION}};
    spec.unset_env = {"NUQ_HOME", "LOCALAPPDATA", "USERPROFILE", "XDG_DATA_HOME"};
    ChildProcess child(spec);
    const auto end = child.finish();
    EXPECT_TRUE(end.has_value());
    return std::make_pair(end ? end->code : -1, child.out() + child.err());
  };
  const auto started = as(home_a, {"live", "start", "rev5q", "--period", "3600"});
  ASSERT_EQ(started.first, 0) << started.second;
  const fs::path pid_file =
      home_a / ".local" / "share" / "nuq" / "status" / ".psyche-wrapper-rev5q.pid";
  ASSERT_TRUE(eventually([&] { return !read_file(pid_file).empty(); }));
  const auto wrapper = static_cast<std::uint32_t>(std::stoul(read_file(pid_file)));
  adopt_wrapper(wrapper);

  const auto listed_a = as(home_a, {"live", "list-psyches"});
  EXPECT_NE(listed_a.second.find("rev5q"), std::string::npos) << listed_a.second;
  const auto listed_b = as(home_b, {"live", "list-psyches"});
  EXPECT_EQ(listed_b.second.find("rev5q"), std::string::npos) << listed_b.second;
  const auto stopped_b = as(home_b, {"live", "stop", "rev5q"});
  EXPECT_EQ(stopped_b.second.find(std::to_string(wrapper)), std::string::npos) << stopped_b.second;
  EXPECT_TRUE(common::process::is_alive(wrapper)) << "home B's stop ended home A's wrapper";
  const auto started_b = as(home_b, {"live", "start", "rev5q", "--period", "3600"});
  EXPECT_EQ(started_b.second.find(std::to_string(wrapper)), std::string::npos) << started_b.second;
  const fs::path pid_file_b =
      home_b / ".local" / "share" / "nuq" / "status" / ".psyche-wrapper-rev5q.pid";
  if (const std::string b = read_file(pid_file_b); !b.empty()) {
    adopt_wrapper(static_cast<std::uint32_t>(std::stoul(b)));
  }
  EXPECT_EQ(started_b.first, 0) << started_b.second;
}

TEST_F(NothingLostTest, ARelativeHomeIsTheDirectoryItNamesWhereTheCommandRuns) {
  const fs::path a = root() / "A";
  const fs::path b = root() / "B";
  fs::create_directories(a);
  fs::create_directories(b);
  const auto in = [&](const fs::path& dir, const std::string& home, std::vector<std::string> args) {
    ChildSpec spec;
    spec.program = testing_support::kiv_exe();
    spec.args = std::move(args);
    spec.cwd = dir;
    spec.set_env = {{"NUQ_HOME", home}, {"KIV_SESSION_ID", SELF_SESSION}};
    ChildProcess child(spec);
    const auto end = child.finish();
    EXPECT_TRUE(end.has_value());
    return std::make_pair(end ? end->code : -1, child.out() + child.err());
  };
  const auto started = in(a, ".nuq", {"live", "start", "rel", "--period", "3600"});
  ASSERT_EQ(started.first, 0) << started.second;
  const fs::path pid_file = a / ".nuq" / "status" / ".psyche-wrapper-rel.pid";
  ASSERT_TRUE(eventually([&] { return !read_file(pid_file).empty(); }));
  const auto wrapper = static_cast<std::uint32_t>(std::stoul(read_file(pid_file)));
  adopt_wrapper(wrapper);

  // Another directory's .nuq is another home.
  const auto stopped = in(b, ".nuq", {"live", "stop", "rel"});
  EXPECT_EQ(stopped.second.find(std::to_string(wrapper)), std::string::npos) << stopped.second;
  EXPECT_TRUE(common::process::is_alive(wrapper)) << "B's stop ended A's wrapper";

  // The same home named absolutely finds the wrapper it runs.
  const auto again = in(b, (a / ".nuq").string(), {"live", "start", "rel", "--period", "3600"});
  if (const std::string now = read_file(pid_file); !now.empty() && std::stoul(now) != wrapper) {
    adopt_wrapper(static_cast<std::uint32_t>(std::stoul(now)));  // a second one, wrongly
  }
  EXPECT_EQ(again.first, 1) << again.second;
  EXPECT_NE(again.second.find("already has a running psyche wrapper (process " +
                              std::to_string(wrapper) + ")"),
            std::string::npos)
      << again.second;
}

}  // namespace
