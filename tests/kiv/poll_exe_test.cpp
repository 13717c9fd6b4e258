// `kiv poll` run as a real process with its standard output piped to the
// test: what it prints for deliveries from the spool and over TCP, every way
// it ends and what each end leaves in the registry and the perch record, the
// handoff to a newer build, and the file drops of a live perch.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/home/kivery.h"
#include "common/home/perch.h"
#include "common/home/types.h"
#include "common/messaging/protocol.h"
#include "common/messaging/registry.h"
#include "common/messaging/spool.h"
#include "common/platform/private_fs.h"
#include "common/platform/process.h"
#include "common/platform/socket.h"
#include "common/wrapper_shared/taken_inputs.h"
#include "kiv/alarms.h"
#include "kiv/event_envelope.h"
#include "kiv/poll.h"
#include "kiv/send.h"
#include "support/child_process.h"
#include "support/perch_fixture.h"
#include "support/spool_drain.h"
#include "support/temp_home.h"
#include "support/test_seed.h"

namespace fs = std::filesystem;
using testing_support::ChildProcess;
using testing_support::ChildSpec;
using testing_support::eventually;
using testing_support::ExitInfo;
using testing_support::run_kiv;
using testing_support::RunResult;

namespace {

// A body with everything the envelope escapes, and the msg line it must give.
const std::string TRICKY_BODY = "if a < b && c > d say \"yes\" & 'no'\nsecond line\r\nthird";
const std::string TRICKY_LINE =
    "<EVENT type=\"msg\" from=\"alice\">"
    "if a &lt; b &amp;&amp; c &gt; d say &quot;yes&quot; &amp; 'no'"
    "<br>second line&#x0D;<br>third</EVENT>";

class PollExeTest : public testing_support::TempHomeTest {
 protected:
  PollExeTest() {
    for (const char* name :
         {"KIV_SESSION_ID", "KIV_TEST_HANDOFF_EXE", "KIV_UNDER_WRAPPER", "KIV_HANDOFF_CHILD"}) {
      env_.unset(name);
    }
  }

  fs::path kdir() { return common::kivery::kivery_dir(); }

  std::unique_ptr<ChildProcess> start_poll(std::vector<std::string> args, ChildSpec spec = {}) {
    spec.program = testing_support::kiv_exe();
    spec.args = {"poll"};
    spec.args.insert(spec.args.end(), args.begin(), args.end());
    return std::make_unique<ChildProcess>(spec);
  }

  // Waits until `child` serves perch `id`: the registry row and the record
  // both name its pid and the `ready` file exists (written last).
  ::testing::AssertionResult serving(const std::string& id, const ChildProcess& child) {
    const auto pid = static_cast<std::uint32_t>(child.pid());
    const bool up = eventually([&] { return testing_support::poll_is_up(id, pid); });
    if (up) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "poll of '" << id << "' never came up";
  }

  // The marks of a poll that ended armed: no registry row, record pid "BUSY".
  void expect_armed_end(const std::string& id) {
    EXPECT_FALSE(common::registry::lookup_address(id, kdir()).has_value());
    auto info = common::kivery::read_info(id);
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->pid, common::types::PidValue::text("BUSY"));
    EXPECT_EQ(info->kiv_id, id);
  }

  std::int64_t pending_count(const std::string& id) {
    auto n = common::spool::pending_count(id, kdir());
    EXPECT_TRUE(n.ok()) << n.error();
    return n.ok() ? *n : -1;
  }

  // Every row the perch's spool ever held, delivered or not.
  std::int64_t spool_rows_ever(const std::string& id) {
    auto db = common::spool::open_spool(id, kdir());
    EXPECT_TRUE(db.ok());
    if (!db.ok()) return -1;
    auto stmt = db->prepare("SELECT COUNT(*) FROM messages");
    if (!stmt.ok() || !stmt->step().ok()) return -1;
    return stmt->column_int64(0);
  }

  void spool(const std::string& id, const std::string& from, const std::string& body) {
    ASSERT_TRUE(common::spool::spool_message(id, from, body, kdir()).ok());
  }

  RunResult send(const std::vector<std::string>& args, const std::string& body) {
    std::vector<std::string> argv{"send"};
    argv.insert(argv.end(), args.begin(), args.end());
    RunResult r = run_kiv(argv, body);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit.code, 0) << r.err;
    return r;
  }

  // Stops a poll the way a monitor does and checks that it ended cleanly.
  void stop(ChildProcess& poll) {
    ASSERT_TRUE(poll.send_signal(SIGTERM));
    auto end = poll.finish();
    ASSERT_TRUE(end.has_value());
    EXPECT_TRUE(end->exited);
    EXPECT_EQ(end->code, 0);
  }
};

// The lines of one delivery: one line, or every line of an EVENT-PART group.
std::vector<std::string> read_delivery(ChildProcess& poll) {
  std::vector<std::string> lines;
  auto first = poll.read_line();
  if (!first) return lines;
  lines.push_back(*first);
  std::smatch m;
  static const std::regex part(R"re(^<EVENT-PART seq="1/(\d+)")re");
  if (std::regex_search(*first, m, part)) {
    const int count = std::stoi(m[1]);
    for (int i = 1; i < count; ++i) {
      auto next = poll.read_line();
      if (!next) break;
      lines.push_back(*next);
    }
  }
  return lines;
}

// The group id of EVENT-PART lines is taken from the clock; blank it out.
std::vector<std::string> without_group_ids(std::vector<std::string> lines) {
  static const std::regex id(R"( id="[0-9a-f]{8}")");
  for (auto& line : lines) line = std::regex_replace(line, id, " id=\"-\"");
  return lines;
}

TEST_F(PollExeTest, SpooledMessageComesFirstThenSentOnesAsTheyArrive) {
  spool("p1", "early", "before the start");
  auto poll = start_poll({"p1"});
  ASSERT_TRUE(serving("p1", *poll));

  send({"p1", "alice"}, TRICKY_BODY);
  EXPECT_EQ(poll->read_line(), "<EVENT type=\"msg\" from=\"early\">before the start</EVENT>");
  EXPECT_EQ(poll->read_line(), TRICKY_LINE);
  // The sent one went over TCP: the spool only ever held the early row.
  EXPECT_EQ(spool_rows_ever("p1"), 1);

  send({"p1"}, "anonymous");
  EXPECT_EQ(poll->read_line(), "<EVENT type=\"msg\" from=\"\">anonymous</EVENT>");
  stop(*poll);
  EXPECT_EQ(poll->out(), "");
  EXPECT_EQ(poll->err(), "");
}

TEST_F(PollExeTest, SpooledAndSentCopiesPrintTheSameLines) {
  std::string long_body;
  while (long_body.size() < 1500) long_body += "a <long> & \"winding\" line\n";
  const std::vector<std::string> bodies = {
      TRICKY_BODY,
      "ends in a line feed\n",
      std::string("nul \0 inside", 12),
      "PULSE_TRIGGER (2026-05-13T07:42:25Z)",
      "<EVENT type=\"echo_commune\" from=\"x\" timestamp=\"t\">hello</EVENT>",
      long_body,
  };
  auto poll = start_poll({"p2", "--timeout", "100"});
  ASSERT_TRUE(serving("p2", *poll));
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    SCOPED_TRACE(i);
    spool("p2", "alice", bodies[i]);
    const auto spooled = read_delivery(*poll);
    auto route = kiv::send::deliver_body("p2", "alice", bodies[i]);
    ASSERT_TRUE(route.ok()) << route.error();
    EXPECT_EQ(*route, kiv::send::Route::Listener);
    const auto sent = read_delivery(*poll);
    ASSERT_FALSE(spooled.empty());
    EXPECT_EQ(without_group_ids(spooled), without_group_ids(sent));
  }
  stop(*poll);
}

TEST_F(PollExeTest, LongMessageArrivesAsPartsThatJoinToTheEscapedBody) {
  std::string body;
  while (body.size() < 1500) body += "x < y & z\n";
  auto poll = start_poll({"p3"});
  ASSERT_TRUE(serving("p3", *poll));
  send({"p3", "bob"}, body);
  const auto lines = read_delivery(*poll);
  ASSERT_GT(lines.size(), 1u);
  static const std::regex part(
      R"re(^<EVENT-PART seq="(\d+)/(\d+)" id="[0-9a-f]{8}"[^>]*>(.*)</EVENT-PART>$)re");
  std::string joined;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[i], m, part)) << lines[i];
    EXPECT_EQ(std::stoul(m[1]), i + 1);
    EXPECT_EQ(std::stoul(m[2]), lines.size());
    EXPECT_LE(lines[i].size(), 400u);
    joined += m[3];
  }
  EXPECT_EQ(joined, kiv::poll::event_body_escape(body));
  EXPECT_NE(lines[0].find(R"(type="msg" from="bob">)"), std::string::npos) << lines[0];
  stop(*poll);
}

TEST_F(PollExeTest, DeferredSendReachesARunningPollThroughItsSpool) {
  auto poll = start_poll({"p4", "--timeout", "100"});
  ASSERT_TRUE(serving("p4", *poll));
  send({"p4", "carol", "--deferred"}, "no hurry");
  EXPECT_EQ(poll->read_line(), "<EVENT type=\"msg\" from=\"carol\">no hurry</EVENT>");
  // The row is marked right after its line is out, not before.
  EXPECT_TRUE(eventually([&] { return pending_count("p4") == 0; }));
  stop(*poll);
}

TEST_F(PollExeTest, OnceTakesOneSpooledRowAndLeavesTheRest) {
  spool("p5", "s", "one");
  spool("p5", "s", "two");
  spool("p5", "", "three");
  auto poll = start_poll({"p5", "--once"});
  auto end = poll->finish();
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->code, 0);
  EXPECT_EQ(poll->out(), "<EVENT type=\"msg\" from=\"s\">one</EVENT>\n");
  EXPECT_EQ(poll->err(), "");
  EXPECT_EQ(pending_count("p5"), 2);
  auto rows = common::spool::peek_all("p5", kdir());
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].body, "two");
  EXPECT_EQ((*rows)[1].body, "three");
  expect_armed_end("p5");
}

// A spool the poll cannot read (here its file is no database) keeps its
// rows; a poll asked for one event says so in one line naming the file, and
// ends with a failure rather than wait for a row it can never take.
TEST_F(PollExeTest, OnceEndsWithAFailureWhenItsSpoolCannotBeRead) {
  spool("p30", "s", "one");
  const fs::path db = common::kivery::perch_dir("p30") / common::spool::SPOOL_FILE;
  std::error_code ec;
  for (const char* side : {"-wal", "-shm"}) fs::remove(db.string() + side, ec);
  testing_support::write_file(db, std::string(8192, 'x'));
  auto poll = start_poll({"p30", "--once"});
  auto end = poll->finish();
  ASSERT_TRUE(end.has_value()) << "the poll waited without end";
  EXPECT_EQ(end->code, 1);
  EXPECT_EQ(poll->out(), "");
  EXPECT_EQ(poll->err().rfind("kiv: poll: cannot take the messages waiting for 'p30': ", 0), 0u)
      << poll->err();
  EXPECT_NE(poll->err().find(db.string()), std::string::npos) << poll->err();
  EXPECT_EQ(std::count(poll->err().begin(), poll->err().end(), '\n'), 1) << poll->err();
}

TEST_F(PollExeTest, OnceEndsAfterOneFrame) {
  auto poll = start_poll({"p6", "--once"});
  ASSERT_TRUE(serving("p6", *poll));
  send({"p6", "dave"}, "ping");
  auto end = poll->finish();
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->code, 0);
  EXPECT_EQ(poll->out(), "<EVENT type=\"msg\" from=\"dave\">ping</EVENT>\n");
  expect_armed_end("p6");
  // The perch is still up: later messages wait in its spool.
  send({"p6", "dave"}, "pong");
  EXPECT_EQ(pending_count("p6"), 1);
}

TEST_F(PollExeTest, OnceLosesNoMessageThatArrivesMeanwhile) {
  auto poll = start_poll({"p15", "--once"});
  ASSERT_TRUE(serving("p15", *poll));
  ChildSpec spec;
  spec.program = testing_support::kiv_exe();
  spec.args = {"send", "p15", "ivan"};
  spec.input = "first";
  ChildProcess first(spec);
  spec.input = "second";
  ChildProcess second(spec);
  for (ChildProcess* sender : {&first, &second}) {
    auto end = sender->finish();
    ASSERT_TRUE(end.has_value());
    EXPECT_EQ(end->code, 0) << sender->err();
  }
  auto end = poll->finish();
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->code, 0);

  // One is printed; the other is waiting in the spool, whichever road it took.
  const std::string printed = poll->out();
  const bool first_printed = printed == "<EVENT type=\"msg\" from=\"ivan\">first</EVENT>\n";
  const bool second_printed = printed == "<EVENT type=\"msg\" from=\"ivan\">second</EVENT>\n";
  ASSERT_TRUE(first_printed || second_printed) << printed;
  auto rows = common::spool::peek_all("p15", kdir());
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].body, first_printed ? "second" : "first");
  EXPECT_EQ((*rows)[0].from_id, "ivan");
  expect_armed_end("p15");
}

TEST_F(PollExeTest, QuietPulseIntervalPrintsThePulseLineAndExits) {
  auto poll = start_poll({"p7", "--pulse-interval", "1"});
  auto end = poll->finish();
  ASSERT_TRUE(end.has_value());
  EXPECT_TRUE(end->exited);
  EXPECT_EQ(end->code, 0);
  static const std::regex pulse(R"(PULSE_TRIGGER \(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ\)\n)");
  EXPECT_TRUE(std::regex_match(poll->out(), pulse)) << poll->out();
  EXPECT_EQ(poll->out().rfind("PULSE_TRIGGER (", 0), 0u);
  expect_armed_end("p7");
}

class PollStopSignalTest : public PollExeTest, public ::testing::WithParamInterface<int> {};

TEST_P(PollStopSignalTest, EndsThePollArmed) {
  auto poll = start_poll({"p8", "--session-id", "sess-8"});
  ASSERT_TRUE(serving("p8", *poll));
  ASSERT_TRUE(poll->send_signal(GetParam()));
  auto end = poll->finish();
  ASSERT_TRUE(end.has_value());
  EXPECT_TRUE(end->exited);
  EXPECT_EQ(end->code, 0);
  EXPECT_EQ(poll->out(), "");
  expect_armed_end("p8");
  EXPECT_EQ(common::kivery::read_info("p8")->session_id, "sess-8");
  EXPECT_TRUE(common::kivery::is_perch_online("p8"));
  send({"p8", "erin"}, "after the end");
  EXPECT_EQ(pending_count("p8"), 1);
}

INSTANTIATE_TEST_SUITE_P(Signals, PollStopSignalTest, ::testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const auto& info) {
                           switch (info.param) {
                             case SIGTERM:
                               return std::string("SIGTERM");
                             case SIGINT:
                               return std::string("SIGINT");
                             default:
                               return std::string("SIGHUP");
                           }
                         });

TEST_F(PollExeTest, KilledPollLeavesItsRowForSendersToRepair) {
  auto poll = start_poll({"p9"});
  ASSERT_TRUE(serving("p9", *poll));
  const auto pid = static_cast<std::uint32_t>(poll->pid());
  ASSERT_TRUE(poll->send_signal(SIGKILL));
  auto end = poll->finish();
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->signal, SIGKILL);
  EXPECT_TRUE(common::registry::lookup_address("p9", kdir()).has_value());
  EXPECT_EQ(common::registry::lookup_pid("p9", kdir()), pid);
  EXPECT_EQ(common::kivery::read_info("p9")->pid, common::types::PidValue::number(pid));

  // The next sender finds the owner dead, drops the row and spools.
  send({"p9", "frank"}, "anyone?");
  EXPECT_FALSE(common::registry::lookup_address("p9", kdir()).has_value());
  EXPECT_EQ(pending_count("p9"), 1);
}

TEST_F(PollExeTest, RemovingReadyEndsThePoll) {
  auto poll = start_poll({"p10", "--timeout", "100"});
  ASSERT_TRUE(serving("p10", *poll));
  ASSERT_TRUE(fs::remove(common::kivery::ready_file("p10")));
  auto end = poll->finish();
  ASSERT_TRUE(end.has_value());
  EXPECT_TRUE(end->exited);
  EXPECT_EQ(end->code, 0);
  EXPECT_EQ(poll->out(), "");
  expect_armed_end("p10");
}

// Only one poll serves a perch: a second one takes it over, and the first
// ends cleanly on its own.
TEST_F(PollExeTest, SecondPollTakesThePerchOver) {
  auto earlier = start_poll({"p16"});
  ASSERT_TRUE(serving("p16", *earlier));
  const auto earlier_pid = static_cast<std::uint32_t>(earlier->pid());
  auto later = start_poll({"p16"});
  ASSERT_TRUE(serving("p16", *later));
  auto end = earlier->finish();
  ASSERT_TRUE(end.has_value());
  EXPECT_TRUE(end->exited) << "ended by signal " << end->signal;
  EXPECT_EQ(end->code, 0);
  const auto pid = static_cast<std::uint32_t>(later->pid());
  EXPECT_EQ(common::registry::lookup_pid("p16", kdir()), pid);
  EXPECT_EQ(common::kivery::read_info("p16")->pid, common::types::PidValue::number(pid));
  send({"p16", "judy"}, "to the later one");
  EXPECT_EQ(later->read_line(), "<EVENT type=\"msg\" from=\"judy\">to the later one</EVENT>");
  stop(*later);
  EXPECT_EQ(later->err(), "kiv: poll: perch 'p16' is served by process " +
                              std::to_string(earlier_pid) + "; taking it over\n");
  EXPECT_EQ(earlier->out(), "");
  expect_armed_end("p16");
}

TEST_F(PollExeTest, PerchThatCannotBeSetUpEndsThePollUnregistered) {
  // A regular file where the perch directory should be.
  testing_support::write_file(kdir() / "p17", "not a directory");
  auto poll = start_poll({"p17"});
  auto end = poll->finish();
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->code, 1);
  EXPECT_EQ(poll->out(), "");
  EXPECT_EQ(poll->err().rfind("kiv: poll: cannot set up perch 'p17': ", 0), 0u) << poll->err();
  EXPECT_EQ(std::count(poll->err().begin(), poll->err().end(), '\n'), 1);
  EXPECT_FALSE(common::registry::lookup_address("p17", kdir()).has_value());
}

// A link planted at the poll's lock file, or in place of the perch
// directory, makes the poll create or lock nothing outside the kivery: it
// refuses the perch before it opens anything there.
TEST_F(PollExeTest, PlantedLinkMakesThePollCreateOrLockNothingOutside) {
  const fs::path outside = root() / "outside";
  testing_support::write_file(outside / "existing", "precious");
  struct Case {
    const char* id;
    fs::path link, target;
  };
  const Case cases[] = {
      {"zed1", kdir() / "zed1" / kiv::poll::POLL_LOCK_FILE, outside / "made"},
      {"zed2", kdir() / "zed2" / kiv::poll::POLL_LOCK_FILE, outside / "existing"},
      {"zed3", kdir() / "zed3", outside},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    ASSERT_FALSE(common::private_fs::create_private_dirs(c.link.parent_path()));
    fs::create_symlink(c.target, c.link);
    auto poll = start_poll({c.id, "--once", "--pulse-interval", "1"});
    auto end = poll->finish();
    ASSERT_TRUE(end.has_value());
    EXPECT_EQ(end->code, 1);
    EXPECT_EQ(poll->out(), "");
    const std::string refusal = std::string("kiv: poll: cannot set up perch '") + c.id + "': ";
    EXPECT_EQ(poll->err().rfind(refusal, 0), 0u) << poll->err();
    EXPECT_FALSE(common::registry::lookup_address(c.id, kdir()).has_value());
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(outside)) names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"existing"});
    EXPECT_EQ(testing_support::read_file(outside / "existing"), "precious");
  }
}

TEST_F(PollExeTest, BadIdIsRefused) {
  for (const std::string bad : {"a/b", "..", "x y"}) {
    auto poll = start_poll({bad});
    auto end = poll->finish();
    ASSERT_TRUE(end.has_value());
    EXPECT_EQ(end->code, 1);
    EXPECT_EQ(poll->out(), "");
    EXPECT_EQ(poll->err().rfind("kiv: poll: invalid agent_id", 0), 0u) << poll->err();
  }
  EXPECT_FALSE(fs::exists(kdir() / "a"));
}

// A stop signal that comes right after the listener registered must still
// end the poll through its armed end, not by the signal's default action
// (which would leave the registry row naming a dead process).
TEST_F(PollExeTest, StopSignalRightAfterRegistrationStillEndsCleanly) {
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    const std::string id = "early-" + std::to_string(round);
    auto poll = start_poll({id});
    const auto pid = static_cast<std::uint32_t>(poll->pid());
    // Asked without pause, so the signal follows the registration closely.
    const auto limit = std::chrono::steady_clock::now() + testing_support::WAIT_LIMIT;
    while (common::registry::lookup_pid(id, kdir()) != pid) {
      ASSERT_LT(std::chrono::steady_clock::now(), limit);
    }
    ASSERT_TRUE(poll->send_signal(SIGTERM));
    auto end = poll->finish();
    ASSERT_TRUE(end.has_value());
    ASSERT_TRUE(end->exited) << "ended by signal " << end->signal;
    ASSERT_FALSE(common::registry::lookup_address(id, kdir()).has_value());
  }
}

TEST_F(PollExeTest, DeliveryThatCannotBePrintedGoesBackToTheSpool) {
  auto poll = start_poll({"p11"});
  ASSERT_TRUE(serving("p11", *poll));
  poll->close_stdout();
  // Not printed, so not taken: the sender spools it itself.
  auto route = kiv::send::deliver_body("p11", "gina", "keep me");
  ASSERT_TRUE(route.ok()) << route.error();
  EXPECT_EQ(*route, kiv::send::Route::Spool);
  auto end = poll->finish();
  ASSERT_TRUE(end.has_value());
  EXPECT_TRUE(end->exited);
  EXPECT_EQ(end->code, 1);
  auto rows = common::spool::peek_all("p11", kdir());
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].from_id, "gina");
  EXPECT_EQ((*rows)[0].body, "keep me");
  expect_armed_end("p11");
}

// A wrapper's inner poll hands what it takes to the wrapper's file before
// it prints it. Should its output be gone (the wrapper ended by a stop),
// the input is the wrapper's all the same: it is taken from its sender or
// its spool, or the next start would run it twice (once from the file, once
// more from the spool).
TEST_F(PollExeTest, AnInnerPollWhoseOutputIsGoneKeepsWhatItSaved) {
  struct Case {
    const char* name;
    bool spooled;  // else sent to the listener
  };
  for (const Case c : {Case{"from the spool", true}, Case{"from the listener", false}}) {
    SCOPED_TRACE(c.name);
    const std::string id = std::string(c.spooled ? "spooled" : "framed") + "-psyche";
    testing_support::make_perch({.id = id, .state = common::types::PerchState::Psyche});
    ChildSpec spec;
    spec.set_env = {{"KIV_UNDER_WRAPPER", "1"}};
    auto poll = start_poll(
        {id, "listen", "--psyche", "--pulse-interval", "600", "--timeout", "100", "--once"}, spec);
    ASSERT_TRUE(serving(id, *poll));
    poll->close_stdout();
    if (c.spooled) {
      spool(id, "gina", "keep me");
    } else {
      auto route = kiv::send::deliver_body(id, "gina", "keep me");
      ASSERT_TRUE(route.ok()) << route.error();
      EXPECT_EQ(*route, kiv::send::Route::Listener);
    }
    auto end = poll->finish();
    ASSERT_TRUE(end.has_value());
    EXPECT_TRUE(end->exited);
    EXPECT_EQ(end->code, 1);
    const auto saved = common::taken_inputs::load(id);
    ASSERT_TRUE(saved.has_value());
    ASSERT_EQ(saved->size(), 1u);
    EXPECT_NE(saved->front().find("keep me"), std::string::npos) << saved->front();
    EXPECT_EQ(pending_count(id), 0);
  }
}

// The poll prints a row, then finds its spool locked by another writer for
// longer than one try waits: the mark waits for it, so the row is not put
// back to be shown once more.
TEST_F(PollExeTest, AMarkOutwaitsASpoolLockedPastTheBusyTimeout) {
  // Far more than the pipe holds: the poll is still printing, its claim
  // made, when the test takes the lock.
  std::string body;
  while (body.size() < 200'000) body += "line of a long message\n";
  spool("p12", "hana", body);
  auto poll = start_poll({"p12", "--once"});
  auto db = common::spool::open_spool("p12", kdir());
  ASSERT_TRUE(db.ok()) << db.error();
  ASSERT_TRUE(eventually([&] {
    auto claimed = db->prepare("SELECT COUNT(*) FROM messages WHERE claimed_by <> 0");
    return claimed.ok() && claimed->step().ok() && claimed->column_int64(0) == 1;
  }));
  ASSERT_TRUE(db->exec("BEGIN IMMEDIATE").ok());
  const auto lines = read_delivery(*poll);
  ASSERT_GT(lines.size(), 1u);
  // The poll now marks the row and meets the lock.
  std::this_thread::sleep_until(std::chrono::steady_clock::now() +
                                std::chrono::milliseconds(common::sqlite::BUSY_TIMEOUT_MS) +
                                std::chrono::seconds(1));
  ASSERT_TRUE(db->exec("COMMIT").ok());
  auto end = poll->finish();
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->code, 0) << poll->err();
  EXPECT_EQ(poll->err(), "");
  EXPECT_EQ(pending_count("p12"), 0);
  EXPECT_EQ(spool_rows_ever("p12"), 1);
}

TEST_F(PollExeTest, PendingHandoffUnderTheWrapperIsDeferred) {
  const std::string id = "self-psyche";
  ASSERT_EQ(run_kiv({"setup", id}).exit.code, 0);
  ASSERT_TRUE(common::registry::register_address(id, "127.0.0.1:9", kdir()).ok());
  const std::string record = testing_support::read_file(common::kivery::info_file(id));

  ChildSpec spec;
  spec.set_env = {{"KIV_TEST_HANDOFF_EXE", (root() / "newer" / "kiv").string()},
                  {"KIV_UNDER_WRAPPER", "1"}};
  auto poll = start_poll({id, "listen", "--psyche", "--pulse-interval", "60", "--once"}, spec);
  auto end = poll->finish();
  ASSERT_TRUE(end.has_value());
  EXPECT_TRUE(end->exited);
  EXPECT_EQ(end->code, 2);
  EXPECT_EQ(poll->out(), "");
  EXPECT_EQ(poll->err(), "HANDOFF_DEFER:" + id + "\n");
  EXPECT_EQ(common::registry::lookup_address(id, kdir()), "127.0.0.1:9");
  EXPECT_EQ(common::registry::lookup_pid(id, kdir()), common::process::current_pid());
  EXPECT_EQ(testing_support::read_file(common::kivery::info_file(id)), record);
}

// `live stop` takes the psyche's perch down (its ready file) while the
// wrapper may be starting its next inner poll: that poll must not bring the
// perch back up, served by a poll whose wrapper is gone.
TEST_F(PollExeTest, AnInnerPollOfAStoppedPsycheEndsWithoutBringingItsPerchUp) {
  const std::string id = "self-psyche";
  ASSERT_EQ(run_kiv({"setup", id}).exit.code, 0);
  fs::remove(common::kivery::ready_file(id));

  ChildSpec spec;
  spec.set_env = {{"KIV_UNDER_WRAPPER", "1"}};
  auto poll = start_poll({id, "listen", "--psyche", "--pulse-interval", "60", "--once"}, spec);
  const auto end = poll->finish();
  ASSERT_TRUE(end.has_value()) << "the inner poll of a stopped perch did not end";
  EXPECT_TRUE(end->exited);
  EXPECT_EQ(end->code, 1);
  EXPECT_NE(poll->err().find("the perch was stopped"), std::string::npos) << poll->err();
  EXPECT_FALSE(fs::exists(common::kivery::ready_file(id)));
  EXPECT_FALSE(common::registry::lookup_address(id, kdir()).has_value());
}

TEST_F(PollExeTest, HandoffChildNeverHandsOverAgain) {
  ChildSpec spec;
  spec.set_env = {{"KIV_TEST_HANDOFF_EXE", (root() / "newer" / "kiv").string()},
                  {"KIV_UNDER_WRAPPER", "1"},
                  {"KIV_HANDOFF_CHILD", ""}};
  auto poll = start_poll({"p12", "listen"}, spec);
  ASSERT_TRUE(serving("p12", *poll));
  stop(*poll);
  EXPECT_EQ(poll->err(), "");
}

TEST_F(PollExeTest, PendingHandoffReplacesThePollWithTheNewerBuild) {
  const fs::path successor = testing_support::fakes_dir() / "handoff_successor";
  struct Case {
    std::vector<std::string> flags;
    std::string last;
  };
  const Case cases[] = {
      {{}, "listen"}, {{"--live"}, "--live"}, {{"--live", "--psyche"}, "--psyche"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.last);
    const fs::path record = root() / ("handoff-" + c.last + ".json");
    ChildSpec spec;
    spec.set_env = {{"KIV_TEST_HANDOFF_EXE", successor.string()},
                    {"HANDOFF_RECORD", record.string()}};
    std::vector<std::string> args{"p13",          "listen", "--once",           "--timeout", "100",
                                  "--session-id", "s-13",   "--pulse-interval", "30"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    auto poll = start_poll(args, spec);
    // The successor took over the same process and the same standard output.
    EXPECT_EQ(poll->read_line(), "successor " + std::to_string(poll->pid()));
    auto end = poll->finish();
    ASSERT_TRUE(end.has_value());
    EXPECT_EQ(end->code, 0);
    EXPECT_EQ(poll->err(), "");

    auto seen = nlohmann::json::parse(testing_support::read_file(record), nullptr, false);
    ASSERT_TRUE(seen.is_object()) << testing_support::read_file(record);
    std::vector<std::string> argv{successor.string(), "poll"};
    if (c.last != "listen") argv.push_back(c.last);
    // Bounded as it was: a one-shot poll must not come back as an endless one.
    argv.insert(argv.end(),
                {"--once", "--pulse-interval", "30", "--timeout", "100", "--", "p13", "listen"});
    EXPECT_EQ(seen["argv"].get<std::vector<std::string>>(), argv);
    EXPECT_EQ(seen["env"].value("KIV_HANDOFF_CHILD", "<absent>"), "1");
    EXPECT_EQ(seen["env"].value("NUQ_HOME", ""), home().string());
    // The perch was never taken: nothing registered, no record written.
    EXPECT_FALSE(common::registry::lookup_address("p13", kdir()).has_value());
    EXPECT_FALSE(fs::exists(common::kivery::info_file("p13")));
  }
}

TEST_F(PollExeTest, FailedHandoffPollsOn) {
  const fs::path missing = root() / "newer" / "kiv";
  ChildSpec spec;
  spec.set_env = {{"KIV_TEST_HANDOFF_EXE", missing.string()}};
  auto poll = start_poll({"p14"}, spec);
  ASSERT_TRUE(serving("p14", *poll));
  send({"p14", "hank"}, "still here?");
  EXPECT_EQ(poll->read_line(), "<EVENT type=\"msg\" from=\"hank\">still here?</EVENT>");
  stop(*poll);
  const std::string prefix = "kiv: poll: cannot hand over to " + missing.string() + ": ";
  EXPECT_EQ(poll->err().rfind(prefix, 0), 0u) << poll->err();
  EXPECT_TRUE(poll->err().ends_with("; polling on\n")) << poll->err();
  EXPECT_EQ(std::count(poll->err().begin(), poll->err().end(), '\n'), 1);
}

TEST_F(PollExeTest, LivePerchAnnouncesItsCommuneDropToThePsyche) {
  const fs::path project = root() / "project";
  testing_support::write_file(project / ".claude" / "agent-commune.md", "thoughts\n");
  ChildSpec spec;
  spec.cwd = project;
  auto poll = start_poll({"agent", "listen", "--live", "--timeout", "100"}, spec);
  ASSERT_TRUE(serving("agent", *poll));
  auto info = common::kivery::read_info("agent");
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->state, common::types::PerchState::Live);
  EXPECT_EQ(info->cwd, common::kivery::to_forward_slash(fs::canonical(project)));

  ASSERT_TRUE(eventually([&] { return pending_count("agent-psyche") >= 1; }));
  auto rows = common::spool::peek_all("agent-psyche", kdir());
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 1u);
  const std::string path =
      common::kivery::to_forward_slash(fs::canonical(project / ".claude" / "agent-commune.md"));
  EXPECT_EQ((*rows)[0].from_id, "agent");
  EXPECT_EQ((*rows)[0].body, "<EVENT type=\"file_drop\" kind=\"commune\" path=\"" + path +
                                 "\" from=\"agent\"></EVENT>");
  // The drop goes to the psyche only; the agent's own stream stays quiet.
  stop(*poll);
  EXPECT_EQ(poll->out(), "");
  EXPECT_EQ(testing_support::read_file(project / ".claude" / "agent-commune.md"), "thoughts\n");
}

// An alarm added while the poll waits is fired by the poll itself within
// one round of its loop (its wait never runs past the alarm's due time) and
// printed from the perch's own spool.
TEST_F(PollExeTest, LivePerchFiresItsAlarmWhileWaiting) {
  const fs::path project = root() / "project";
  fs::create_directories(project);
  ChildSpec spec;
  spec.cwd = project;
  auto poll = start_poll({"agent", "listen", "--live"}, spec);
  ASSERT_TRUE(serving("agent", *poll));
  auto path = kiv::new_alarm::alarm_file_path("agent");
  ASSERT_TRUE(path.ok());
  ASSERT_TRUE(
      kiv::new_alarm::add_alarm(*path, {kiv::new_alarm::now_secs() + 2, "stretch now"}).ok());
  auto line = poll->read_line(std::chrono::seconds(20));
  ASSERT_TRUE(line.has_value()) << poll->err();
  EXPECT_EQ(line->rfind("<EVENT type=\"msg\" from=\"agent\">", 0), 0u) << *line;
  EXPECT_NE(line->find("stretch now"), std::string::npos) << *line;
  stop(*poll);
}

// ---- delivery through stopped, stuck and killed polls ----

// A `kiv send` run to its end in the background, its body on standard
// input.
std::future<RunResult> start_send(const std::string& target, const std::string& from,
                                  const std::string& body) {
  return std::async(std::launch::async, [=] { return run_kiv({"send", target, from}, body); });
}

// Waits for every send; each must have succeeded.
void expect_all_sent(std::vector<std::future<RunResult>>& sends) {
  for (auto& s : sends) {
    const RunResult r = s.get();
    EXPECT_FALSE(r.timed_out);
    EXPECT_TRUE(r.exit.exited && r.exit.code == 0) << r.err;
  }
}

// How often each of `ids` appears in `text`.
std::map<std::string, int> count_each(const std::string& text,
                                      const std::vector<std::string>& ids) {
  std::map<std::string, int> seen;
  for (const auto& id : ids) {
    for (std::size_t at = text.find(id); at != std::string::npos; at = text.find(id, at + 1)) {
      ++seen[id];
    }
  }
  return seen;
}

// Every message reached a poll at least once, and no more than one of them
// twice (one kill).
void expect_each_at_least_once(const std::string& printed, const std::vector<std::string>& ids) {
  const auto seen = count_each(printed, ids);
  int extra = 0;
  for (const auto& id : ids) {
    const auto it = seen.find(id);
    EXPECT_TRUE(it != seen.end()) << id << " was lost";
    if (it != seen.end()) extra += it->second - 1;
  }
  EXPECT_LE(extra, 1) << printed;
}

TEST_F(PollExeTest, StoppedThenKilledPollLosesNoneOfFiveSends) {
  auto poll = start_poll({"p20"});
  ASSERT_TRUE(serving("p20", *poll));
  ASSERT_TRUE(poll->send_signal(SIGSTOP));
  std::vector<std::string> ids;
  std::vector<std::future<RunResult>> sends;
  for (int i = 0; i < 5; ++i) {
    ids.push_back("stopped-" + std::to_string(i));
    sends.push_back(start_send("p20", "kate", ids.back()));
  }
  // Each send gives up on the silent poll, spools and succeeds.
  expect_all_sent(sends);
  ASSERT_TRUE(poll->send_signal(SIGKILL));
  ASSERT_TRUE(poll->finish().has_value());
  EXPECT_EQ(pending_count("p20"), 5);

  auto next = start_poll({"p20", "--pulse-interval", "1"});
  ASSERT_TRUE(next->finish().has_value());
  expect_each_at_least_once(poll->out() + next->out(), ids);
}

// A process's state letter ('T' when stopped) and its CPU time in clock
// ticks, from /proc.
std::optional<std::pair<char, long>> proc_state(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 2));
  char state = 0;
  std::string skip;
  fields >> state;
  for (int i = 0; i < 10; ++i) fields >> skip;  // ppid .. cmajflt
  long utime = 0, stime = 0;
  fields >> utime >> stime;
  if (!fields) return std::nullopt;
  return std::make_pair(state, utime + stime);
}

// Where in the kernel a process sleeps, for a failure's message.
std::string proc_wait_channel(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/wchan");
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Ends `child` and gives what it wrote to standard error, for a failure's
// message.
std::string last_words(ChildProcess& child) {
  child.send_signal(SIGKILL);
  child.finish();
  return child.err();
}

// A poll stopped (a terminal's Ctrl-Z) at any moment of its idle loop holds
// no lock of its spool: a send meanwhile neither fails nor waits for it, and
// the poll prints every message once it runs again.
TEST_F(PollExeTest, APollStoppedAnywhereInItsIdleLoopNeverHoldsUpASend) {
  const auto seed = testing_support::test_seed();
  ASSERT_TRUE(seed.has_value()) << "KIV_TEST_SEED is not a number from 0 to 4294967295";
  SCOPED_TRACE(fmt::format("seed {} (KIV_TEST_SEED={} picks the same stops)", *seed, *seed));
  // A short round, so the stops land in every step of it.
  auto poll = start_poll({"p24", "--timeout", "10"});
  ASSERT_TRUE(serving("p24", *poll));
  std::mt19937 random(*seed);
  std::uniform_int_distribution<int> pause_us(0, 15000);
  std::vector<std::string> ids;
  for (int i = 0; i < 200; ++i) {
    // Only picks the moment; nothing waits on it.
    std::this_thread::sleep_for(std::chrono::microseconds(pause_us(random)));
    ASSERT_TRUE(poll->send_signal(SIGSTOP));
    std::optional<std::pair<char, long>> seen;
    ASSERT_TRUE(eventually([&] {
      seen = proc_state(poll->pid());
      return seen && seen->first == 'T';
    })) << "stop "
        << i << ": the poll's state stayed "
        << (seen ? std::string(1, seen->first) : std::string("unreadable")) << ", in "
        << proc_wait_channel(poll->pid()) << "; it said: " << last_words(*poll);
    ids.push_back("idle-stop-" + std::to_string(i) + ";");
    const auto started = std::chrono::steady_clock::now();
    const RunResult r = run_kiv({"send", "--deferred", "p24", "kate"}, ids.back());
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(poll->send_signal(SIGCONT));
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit.code, 0) << r.err;
    // The send waits a second for a write lock the poll holds, then keeps
    // the message beside the table. A poll stopped in the instant it holds a
    // slot of the log's shared index for itself (a checkpoint moving the
    // readers' marks) makes SQLite retry the read for about ten seconds
    // before it answers busy; that is the longest a send may take. Waiting
    // for the poll itself would last until the limit, as the poll stays
    // stopped until the send returns.
    EXPECT_LT(took, std::chrono::seconds(20)) << "send " << i << " waited for the stopped poll";
  }
  std::string printed;
  for (std::size_t n = 0; n < ids.size(); ++n) {
    auto line = poll->read_line();
    ASSERT_TRUE(line.has_value()) << "only " << n << " of " << ids.size() << " printed";
    printed += *line + "\n";
  }
  expect_each_at_least_once(printed, ids);
  stop(*poll);
}

TEST_F(PollExeTest, AZeroTimeoutDoesNotSpin) {
  auto poll = start_poll({"p25", "--timeout", "0"});
  ASSERT_TRUE(serving("p25", *poll));
  const auto before = proc_state(poll->pid());
  ASSERT_TRUE(before.has_value());
  std::this_thread::sleep_for(std::chrono::seconds(3));  // the window measured
  const auto after = proc_state(poll->pid());
  ASSERT_TRUE(after.has_value());
  // Under 5% of one CPU over the window.
  EXPECT_LT(static_cast<double>(after->second - before->second),
            0.05 * 3 * static_cast<double>(::sysconf(_SC_CLK_TCK)));
  stop(*poll);
}

TEST_F(PollExeTest, KilledPollStuckOnAFullPipeLosesNothing) {
  // Nobody reads this poll's output: the pipe fills up during the drain.
  auto poll = start_poll({"p21"});
  ASSERT_TRUE(serving("p21", *poll));
  std::vector<std::string> ids;
  const std::string padding(2000, '.');
  for (int i = 0; i < 80; ++i) {
    ids.push_back("spooled-" + std::to_string(i) + ";");
    spool("p21", "lena", ids.back() + padding);
  }
  std::vector<std::future<RunResult>> sends;
  for (int i = 0; i < 3; ++i) {
    ids.push_back("sent-" + std::to_string(i) + ";");
    sends.push_back(start_send("p21", "lena", ids.back()));
  }
  expect_all_sent(sends);
  EXPECT_GT(pending_count("p21"), 0) << "the pipe never filled";
  ASSERT_TRUE(poll->send_signal(SIGKILL));
  ASSERT_TRUE(poll->finish().has_value());  // reads what reached the pipe

  auto next = start_poll({"p21", "--pulse-interval", "1"});
  ASSERT_TRUE(next->finish().has_value());
  EXPECT_EQ(pending_count("p21"), 0);
  expect_each_at_least_once(poll->out() + next->out(), ids);
}

// Connections that send nothing are read beside the others, so a send's
// line comes out while they are still waiting for their time to run out.
TEST_F(PollExeTest, SilentConnectionsDoNotDelayASend) {
  auto poll = start_poll({"p22"});
  ASSERT_TRUE(serving("p22", *poll));
  const auto address = common::registry::lookup_address("p22", kdir());
  ASSERT_TRUE(address.has_value());
  std::vector<common::socket::TcpStream> silent;
  for (int i = 0; i < 10; ++i) {
    auto s = common::socket::TcpStream::connect_loopback(*address, std::chrono::seconds(2));
    ASSERT_TRUE(s.ok());
    silent.push_back(std::move(*s));
  }
  send({"p22", "mona"}, "not held up");
  EXPECT_EQ(poll->read_line(), "<EVENT type=\"msg\" from=\"mona\">not held up</EVENT>");
  for (auto& s : silent) {
    EXPECT_EQ(s.await_peer_close(std::chrono::steady_clock::now()),
              common::socket::PeerClose::TimedOut);
  }
  stop(*poll);
}

// A wait too long for the clock waits as long as it can instead of wrapping
// round to a short one.
TEST_F(PollExeTest, HugeTimeoutAndPulseIntervalWaitInsteadOfWrapping) {
  auto poll = start_poll({"p23", "--timeout", "10000000000000", "--pulse-interval", "10000000000"});
  ASSERT_TRUE(serving("p23", *poll));
  send({"p23", "nina"}, "still served");
  EXPECT_EQ(poll->read_line(), "<EVENT type=\"msg\" from=\"nina\">still served</EVENT>");
  EXPECT_EQ(poll->read_line(std::chrono::milliseconds(1500)), std::nullopt) << "pulsed early";
  stop(*poll);
}

}  // namespace

namespace {

// Opens `path` as any other SQLite client would (the sqlite3 shell, a
// script), runs one statement and closes it in the ordinary way.
void foreign_read(const fs::path& path, const char* sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  sqlite3_busy_timeout(db, 5000);
  EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  EXPECT_EQ(sqlite3_close(db), SQLITE_OK);
}

std::string integrity_of(const fs::path& path) {
  sqlite3* db = nullptr;
  std::string answer;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 5000);
    sqlite3_exec(
        db, "PRAGMA integrity_check",
        [](void* out, int, char** values, char**) {
          *static_cast<std::string*>(out) += values[0] ? values[0] : "";
          return 0;
        },
        &answer, nullptr);
  }
  sqlite3_close(db);
  return answer;
}

}  // namespace

// A user looking into a spool or the registry with another SQLite client
// while a poll runs: the poll's kept connections still hold their locks, so
// that client never takes itself for the last one and never deletes the
// write-ahead logs the poll writes into. Every message sent is shown once.
TEST_F(PollExeTest, AForeignSqliteReadLosesNothingAndDamagesNothing) {
  auto poll = start_poll({"alpha"});
  ASSERT_TRUE(serving("alpha", *poll));
  send({"alpha", "bob", "--deferred"}, "d1");
  ASSERT_EQ(poll->read_line(), "<EVENT type=\"msg\" from=\"bob\">d1</EVENT>");

  foreign_read(kdir() / "alpha" / "spool.db", "SELECT COUNT(*) FROM messages");
  foreign_read(kdir() / ".registry", "SELECT COUNT(*) FROM agents");
  EXPECT_TRUE(fs::exists(kdir() / "alpha" / "spool.db-wal"));
  EXPECT_TRUE(fs::exists(kdir() / ".registry-wal"));

  constexpr int kSenders = 4;
  constexpr int kEach = 15;
  std::vector<std::string> ids;
  std::vector<std::future<void>> senders;
  for (int s = 0; s < kSenders; ++s) {
    for (int i = 0; i < kEach; ++i) ids.push_back(fmt::format("m{}-{:02}", s, i));
    senders.push_back(std::async(std::launch::async, [s] {
      for (int i = 0; i < kEach; ++i) {
        std::vector<std::string> argv{"send", "alpha", "bob"};
        if (i % 2 == 0) argv.push_back("--deferred");
        const RunResult r = run_kiv(argv, fmt::format("m{}-{:02}", s, i));
        EXPECT_EQ(r.exit.code, 0) << r.err;
      }
    }));
  }
  foreign_read(kdir() / "alpha" / "spool.db", "SELECT COUNT(*) FROM messages");
  foreign_read(kdir() / ".registry", "SELECT COUNT(*) FROM agents");
  for (auto& s : senders) s.get();

  std::string printed;
  const auto deadline = std::chrono::steady_clock::now() + testing_support::WAIT_LIMIT;
  for (std::size_t got = 0; got < ids.size() && std::chrono::steady_clock::now() < deadline;) {
    if (auto line = poll->read_line(std::chrono::seconds(5))) {
      printed += *line + "\n";
      ++got;
    }
  }
  stop(*poll);
  printed += poll->out();
  const auto seen = count_each(printed, ids);
  for (const auto& id : ids) {
    const auto it = seen.find(id);
    EXPECT_EQ(it == seen.end() ? 0 : it->second, 1) << id;
  }
  EXPECT_EQ(integrity_of(kdir() / "alpha" / "spool.db"), "ok");
  EXPECT_EQ(integrity_of(kdir() / ".registry"), "ok");
}

// The worst moment for a sender to give up: its poll, slow or stopped until
// then, has just printed the frame. The sender stores its copy and cuts the
// connection; the poll hears the cut and marks that copy, which no other
// reader could take meanwhile. Shown once, with no process killed, also when
// another connection holds the spool's lock from before the copy is stored
// (it goes to the overflow folder) until past the busy timeout, so the
// poll's mark meets a busy spool.
TEST_F(PollExeTest, AFramePrintedJustAsItsSenderGaveUpIsShownOnce) {
  for (const auto lock_held : {std::chrono::seconds(0), std::chrono::seconds(7)}) {
    SCOPED_TRACE("lock held " + std::to_string(lock_held.count()) + " s");
    fs::remove_all(kdir());
    auto poll = start_poll({"p30"});
    ASSERT_TRUE(serving("p30", *poll));
    const auto address = common::registry::lookup_address("p30", kdir());
    ASSERT_TRUE(address.has_value());
    auto conn = common::socket::TcpStream::connect_loopback(*address, std::chrono::seconds(2));
    ASSERT_TRUE(conn.ok()) << conn.error();
    ASSERT_TRUE(common::protocol::write_frame(*conn, "kate", "late but once").ok());
    ASSERT_EQ(poll->read_line(), "<EVENT type=\"msg\" from=\"kate\">late but once</EVENT>");
    std::optional<common::sqlite::Database> holder;
    if (lock_held.count() > 0) {
      auto db = common::sqlite::Database::open(kdir() / "p30" / "spool.db");
      ASSERT_TRUE(db.ok()) << db.error();
      holder.emplace(std::move(*db));
      ASSERT_TRUE(holder->exec("BEGIN IMMEDIATE").ok());
    }
    // Given up now, as a real sender past its wait does: the copy first, held
    // for the poll, then the reset.
    ASSERT_TRUE(common::spool::spool_unanswered_copy("p30", "kate", "late but once", kdir(),
                                                     static_cast<std::uint32_t>(poll->pid()))
                    .ok());
    conn->abort();
    if (holder) {
      // The lock is the fault under test: held past the busy timeout.
      std::this_thread::sleep_for(lock_held);
      ASSERT_TRUE(holder->exec("ROLLBACK").ok());
      holder.reset();
    }
    // Neither a hook's drain nor anyone else may take the copy meanwhile.
    EXPECT_TRUE(testing_support::drain_all("p30", kdir())->empty());
    EXPECT_TRUE(eventually([&] { return pending_count("p30") == 0; })) << "copy never marked";
    send({"p30", "kate"}, "next one");
    EXPECT_EQ(poll->read_line(), "<EVENT type=\"msg\" from=\"kate\">next one</EVENT>");
    stop(*poll);
    EXPECT_EQ(poll->out().find("late but once"), std::string::npos) << "shown twice";
    EXPECT_EQ(poll->err(), "");
  }
}

// A poll stopped before it read a frame: its sender gives up, stores a copy
// held for it and cuts the connection, so the poll never gets the frame.
// Once the poll runs again and has nothing left to read, it lets its own
// hold go and prints the copy, without waiting for the hold's time.
TEST_F(PollExeTest, ACopyHeldForAPollThatNeverReadItsFrameIsPrintedOnceItResumes) {
  auto poll = start_poll({"p31"});
  ASSERT_TRUE(serving("p31", *poll));
  ASSERT_TRUE(poll->send_signal(SIGSTOP));
  send({"p31", "kate"}, "while stopped");
  ASSERT_TRUE(poll->send_signal(SIGCONT));
  // Well within the hold's time, which would otherwise have to run out.
  EXPECT_EQ(poll->read_line(std::chrono::duration_cast<std::chrono::milliseconds>(
                common::waits::COPY_HOLD / 2)),
            "<EVENT type=\"msg\" from=\"kate\">while stopped</EVENT>");
  stop(*poll);
  EXPECT_EQ(pending_count("p31"), 0);
}

// Two perch directories swapped by renames (which need no right on the
// perch directories themselves): neither poll serves the other's spool, a
// message for one is never handed to the other, and each record read under
// the wrong name counts as none.
TEST_F(PollExeTest, SwappedPerchesServeNoOnesMessagesButTheirOwn) {
  for (const std::string id : {"alice", "bob"}) {
    auto poll = start_poll({id});
    ASSERT_TRUE(serving(id, *poll));
    stop(*poll);
    spool(id, "carol", "for " + id);
  }
  fs::rename(kdir() / "alice", kdir() / "x");
  fs::rename(kdir() / "bob", kdir() / "alice");
  fs::rename(kdir() / "x", kdir() / "bob");
  EXPECT_FALSE(common::kivery::read_info("alice").has_value());
  EXPECT_FALSE(common::kivery::read_info("bob").has_value());
  auto poll = start_poll({"bob"});
  auto end = poll->finish();
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->code, 1);
  EXPECT_EQ(poll->out(), "");
  EXPECT_NE(poll->err().find("it is the spool of perch 'alice', not of 'bob'"), std::string::npos)
      << poll->err();
  // A message for bob is not stored where alice's messages wait.
  RunResult r = run_kiv({"send", "bob", "carol"}, "new for bob");
  EXPECT_NE(r.exit.code, 0);
  EXPECT_NE(r.err.find("not of 'bob'"), std::string::npos) << r.err;
  // The doctor's fix cannot mend it, so the sender does not send the user there.
  EXPECT_NE(r.err.find("; rename the perch directories back"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("--fix"), std::string::npos) << r.err;
  RunResult deferred = run_kiv({"send", "bob", "carol", "--deferred"}, "later for bob");
  EXPECT_NE(deferred.exit.code, 0);
  EXPECT_NE(deferred.err.find("; rename the perch directories back"), std::string::npos)
      << deferred.err;
  RunResult doctor = run_kiv({"doctor"}, "");
  EXPECT_EQ(doctor.exit.code, 1);
  EXPECT_NE(doctor.out.find("it is the spool of perch 'bob', not of 'alice'"), std::string::npos)
      << doctor.out;
}
