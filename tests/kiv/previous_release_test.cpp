// Today's `kiv send` and hooks beside a session that still runs the previous
// release's poll, as every session started before an upgrade does until it
// ends. The previous release is the stand-in tests/fakes/previous_release.cpp,
// or a real build of it when KIV_PREVIOUS_RELEASE_EXE names its `kiv`.
//
// Each case makes a sender give up on that poll, stopped or with a reader
// that has fallen behind, and store its copy of the message: every send
// that succeeded must be shown while the poll runs (by the poll or by the
// session's hooks), and none may have been shown twice once the poll has
// ended and the next poll of the perch has run. That next poll is today's
// build: the previous release hands a poll over to a newer build when it
// starts. The session's hooks run either build: the previous release's
// (the plugin as the session loaded it) or today's.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <ostream>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "common/home/kivery.h"
#include "common/messaging/spool.h"
#include "common/messaging/sqlite_db.h"
#include "support/child_process.h"
#include "support/perch_fixture.h"
#include "support/temp_home.h"

namespace fs = std::filesystem;
using testing_support::ChildProcess;
using testing_support::ChildSpec;
using testing_support::RunResult;
using testing_support::WAIT_LIMIT;

namespace {

constexpr const char* kPerch = "old-session";
constexpr const char* kSession = "0b7c5f52-4a0e-4d35-9d0e-3b1f2f0c9a11";
constexpr const char* kSender = "sam";

// Which build runs the session's hooks.
enum class Hooks { PreviousRelease, Today };

void PrintTo(Hooks hooks, std::ostream* os) {
  *os << (hooks == Hooks::Today ? "today's hooks" : "the previous release's hooks");
}

fs::path previous_release_exe() {
  const char* exe = std::getenv("KIV_PREVIOUS_RELEASE_EXE");
  if (exe != nullptr && *exe != '\0') return exe;
  return testing_support::fakes_dir() / "previous_release";
}

// A message body that starts with `id` and is far longer than a pipe holds:
// a poll whose output nobody reads stays stuck printing it.
std::string big_body(const std::string& id) {
  std::string body = id;
  while (body.size() < 300'000) body += " line of a long message\n";
  return body;
}

class PreviousReleaseTest : public testing_support::TempHomeTest,
                            public ::testing::WithParamInterface<Hooks> {
 protected:
  PreviousReleaseTest() {
    // The session's id, which both builds' polls record and the hooks look
    // the perch up by.
    env_.set("KIV_SESSION_ID", kSession);
    for (const char* name :
         {"KIV_TEST_HANDOFF_EXE", "KIV_UNDER_WRAPPER", "KIV_HANDOFF_CHILD", "KIV_ECHO_COMMUNE"}) {
      env_.unset(name);
    }
  }

  // Starts the previous release's poll of the perch and waits until it
  // serves it: record, `ready` and registry row all name it.
  void start_previous_poll() {
    ChildSpec spec;
    spec.program = previous_release_exe();
    spec.args = {"poll", kPerch};
    poll_ = std::make_unique<ChildProcess>(spec);
    const auto pid = static_cast<std::uint32_t>(poll_->pid());
    ASSERT_TRUE(testing_support::eventually([&] {
      return testing_support::poll_is_up(kPerch, pid);
    })) << "the previous release's poll never came up: "
        << poll_->err();
  }

  // Stops the poll and waits until the system has stopped it.
  void stop_poll() {
    ASSERT_TRUE(poll_->send_signal(SIGSTOP));
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(poll_->pid()), &info, WSTOPPED | WEXITED | WNOWAIT),
              0);
    ASSERT_EQ(info.si_code, CLD_STOPPED);
  }

  static std::future<RunResult> start_send(const std::string& body) {
    return std::async(std::launch::async, [body] {
      return testing_support::run_kiv({"send", kPerch, kSender}, body);
    });
  }

  // Waits for every send to end; each must have succeeded.
  static void expect_sent(std::vector<std::future<RunResult>> sends) {
    for (auto& send : sends) {
      const RunResult r = send.get();
      EXPECT_FALSE(r.timed_out);
      EXPECT_TRUE(r.exit.exited && r.exit.code == 0) << r.err;
    }
  }

  // Sends the big message `big` while nobody reads the poll's output, and
  // then, once its sender has given up on the stuck poll, one small message
  // for each of `small`, whose senders give up on it too.
  static void send_behind_a_big_message(const std::string& big,
                                        const std::vector<std::string>& small) {
    std::vector<std::future<RunResult>> first;
    first.push_back(start_send(big_body(big)));
    expect_sent(std::move(first));
    std::vector<std::future<RunResult>> then;
    for (const auto& body : small) then.push_back(start_send(body));
    expect_sent(std::move(then));
  }

  // Runs one PreToolUse hook of the session and keeps what it showed.
  void run_hook() {
    ChildSpec spec;
    spec.program = GetParam() == Hooks::Today ? testing_support::kiv_exe() : previous_release_exe();
    spec.args = {"hook-check"};
    const nlohmann::json input{{"session_id", kSession}, {"hook_event_name", "PreToolUse"}};
    spec.input = input.dump();
    const RunResult r = testing_support::run_child(spec);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit.code, 0) << r.err;
    show("a hook", r.out);
  }

  void show(const char* by, const std::string& text) {
    if (!text.empty()) shown_.push_back({by, text});
  }

  // Who showed `id`, once for each time.
  std::vector<std::string> shown_by(const std::string& id) const {
    std::vector<std::string> by;
    for (const auto& [who, text] : shown_) {
      for (auto at = text.find(id); at != std::string::npos; at = text.find(id, at + 1)) {
        by.push_back(who);
      }
    }
    return by;
  }

  // Which of `ids` nothing has shown yet.
  std::vector<std::string> unseen(const std::vector<std::string>& ids) const {
    std::vector<std::string> left;
    for (const auto& id : ids) {
      if (shown_by(id).empty()) left.push_back(id);
    }
    return left;
  }

  // Reads what the poll prints, and runs a hook whenever it goes quiet, as
  // the session's tool calls do, until every one of `ids` has been shown or
  // the wait limit has passed.
  void show_while_the_poll_runs(const std::vector<std::string>& ids) {
    const auto deadline = std::chrono::steady_clock::now() + WAIT_LIMIT;
    while (!unseen(ids).empty() && std::chrono::steady_clock::now() < deadline) {
      while (auto line = poll_->read_line(std::chrono::milliseconds(200))) {
        show(kPreviousPoll, *line);
      }
      run_hook();
    }
    EXPECT_EQ(unseen(ids), std::vector<std::string>{})
        << "not shown while the previous release's poll ran";
  }

  // Reads the lines of the poll's next delivery, every part of a long one.
  ::testing::AssertionResult read_one_delivery() {
    static const std::regex part(R"re(^<EVENT-PART seq="(\d+)/(\d+)")re");
    for (;;) {
      const auto line = poll_->read_line();
      if (!line) return ::testing::AssertionFailure() << "the poll printed no whole delivery";
      show(kPreviousPoll, *line);
      std::smatch m;
      if (!std::regex_search(*line, m, part) || m[1] == m[2]) return ::testing::AssertionSuccess();
    }
  }

  // Ends the poll as the end of its session does, then runs the perch's
  // next poll until it goes quiet, and one more hook.
  void end_poll_and_run_the_next() {
    ASSERT_TRUE(poll_->send_signal(SIGTERM));
    const auto end = poll_->finish();
    ASSERT_TRUE(end.has_value());
    EXPECT_TRUE(end->exited && end->code == 0) << poll_->err();
    show(kPreviousPoll, poll_->out());
    const RunResult next = testing_support::run_kiv({"poll", kPerch, "--pulse-interval", "1"});
    EXPECT_FALSE(next.timed_out);
    EXPECT_EQ(next.exit.code, 0) << next.err;
    show("the next poll", next.out);
    run_hook();
  }

  // Each id shown once; those in `may_repeat` at least once and at most
  // twice.
  void expect_each_shown_once(const std::vector<std::string>& ids,
                              const std::vector<std::string>& may_repeat = {}) const {
    for (const auto& id : ids) {
      const auto by = shown_by(id);
      std::string who;
      for (const auto& b : by) who += (who.empty() ? "" : ", ") + b;
      const std::string what = id + (by.empty() ? " was lost" : " was shown by " + who);
      if (std::find(may_repeat.begin(), may_repeat.end(), id) != may_repeat.end()) {
        EXPECT_GE(by.size(), 1u) << what;
        EXPECT_LE(by.size(), 2u) << what;
      } else {
        EXPECT_EQ(by.size(), 1u) << what;
      }
    }
  }

  static constexpr const char* kPreviousPoll = "the previous release's poll";

  std::unique_ptr<ChildProcess> poll_;
  // Everything the polls printed and the hooks showed, with who did.
  std::vector<std::pair<std::string, std::string>> shown_;
};

// The ordinary roads, which the cases below rely on: a send the poll takes
// at once, a deferred send it drains from the spool, and, once the poll has
// ended, a send that waits in the spool for the session's next hook.
TEST_P(PreviousReleaseTest, OrdinarySendsAreShownOnceByThePollOrAfterItsEndByAHook) {
  ASSERT_NO_FATAL_FAILURE(start_previous_poll());
  ASSERT_EQ(testing_support::run_kiv({"send", kPerch, kSender}, "taken-0;").exit.code, 0);
  EXPECT_EQ(poll_->read_line(), "<EVENT type=\"msg\" from=\"sam\">taken-0;</EVENT>");
  ASSERT_EQ(
      testing_support::run_kiv({"send", "--deferred", kPerch, kSender}, "deferred-0;").exit.code,
      0);
  EXPECT_EQ(poll_->read_line(), "<EVENT type=\"msg\" from=\"sam\">deferred-0;</EVENT>");
  ASSERT_TRUE(poll_->send_signal(SIGTERM));
  ASSERT_TRUE(poll_->finish().has_value());
  EXPECT_FALSE(testing_support::poll_is_up(kPerch, static_cast<std::uint32_t>(poll_->pid())));
  ASSERT_EQ(testing_support::run_kiv({"send", kPerch, kSender}, "spooled-0;").exit.code, 0);
  run_hook();
  expect_each_shown_once({"spooled-0;"});
  EXPECT_EQ(poll_->out(), "");
}

// The poll is stopped before the send, and continued only once the send has
// given up on it and returned.
TEST_P(PreviousReleaseTest, APollStoppedPastTheTakeTimeout) {
  ASSERT_NO_FATAL_FAILURE(start_previous_poll());
  ASSERT_NO_FATAL_FAILURE(stop_poll());
  const std::vector<std::string> ids{"stopped-0;"};
  std::vector<std::future<RunResult>> sends;
  sends.push_back(start_send(ids[0]));
  expect_sent(std::move(sends));
  ASSERT_TRUE(poll_->send_signal(SIGCONT));
  show_while_the_poll_runs(ids);
  end_poll_and_run_the_next();
  expect_each_shown_once(ids);
}

// The poll prints a message as long as a book into a pipe nobody reads,
// while its sender and then those of three small messages give up on it.
TEST_P(PreviousReleaseTest, AReaderThatFallsBehindABigMessage) {
  ASSERT_NO_FATAL_FAILURE(start_previous_poll());
  const std::vector<std::string> ids{"big-0;", "small-0;", "small-1;", "small-2;"};
  send_behind_a_big_message(ids[0], {ids.begin() + 1, ids.end()});
  show_while_the_poll_runs(ids);
  end_poll_and_run_the_next();
  expect_each_shown_once(ids);
}

// The same while another process holds the spool's write lock, so the
// senders leave their copies in the overflow folder.
TEST_P(PreviousReleaseTest, AReaderThatFallsBehindWhileTheSpoolIsLocked) {
  ASSERT_NO_FATAL_FAILURE(start_previous_poll());
  const std::vector<std::string> ids{"big-0;", "small-0;", "small-1;", "small-2;"};
  {
    const fs::path perch = common::kivery::perch_dir(kPerch);
    auto lock = common::sqlite::Database::open(perch / "spool.db");
    ASSERT_TRUE(lock.ok()) << lock.error();
    ASSERT_TRUE(lock->exec("BEGIN IMMEDIATE").ok());
    send_behind_a_big_message(ids[0], {ids.begin() + 1, ids.end()});
    const fs::path overflow = perch / common::spool::OVERFLOW_DIR;
    ASSERT_TRUE(fs::is_directory(overflow) && !fs::is_empty(overflow))
        << "no copy went to the overflow folder";
    ASSERT_TRUE(lock->exec("ROLLBACK").ok());
  }
  show_while_the_poll_runs(ids);
  end_poll_and_run_the_next();
  // The big message's copy had to wait in the overflow folder, where the
  // previous release's poll does not look when it marks the copy of a frame
  // it printed: it takes the file in later and prints the message again, as
  // it did with its own senders. Nothing is lost.
  expect_each_shown_once(ids, {ids[0]});
}

// The poll prints a frame whose sender gave up while it was printing, and
// then ends at once, before its session's hooks or anyone else has looked
// at the sender's copy.
TEST_P(PreviousReleaseTest, ACopyOfAPrintedFrameDoesNotComeBackOnceThePollHasEnded) {
  ASSERT_NO_FATAL_FAILURE(start_previous_poll());
  const std::vector<std::string> ids{"printed-late-0;"};
  send_behind_a_big_message(ids[0], {});
  ASSERT_TRUE(read_one_delivery());
  end_poll_and_run_the_next();
  expect_each_shown_once(ids);
}

INSTANTIATE_TEST_SUITE_P(Hooks, PreviousReleaseTest,
                         ::testing::Values(Hooks::PreviousRelease, Hooks::Today),
                         [](const ::testing::TestParamInfo<Hooks>& info) {
                           return info.param == Hooks::Today ? "TodaysHooks"
                                                             : "PreviousReleaseHooks";
                         });

}  // namespace
