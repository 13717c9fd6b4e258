#include "kiv/ring.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <future>

#include "common/home/kivery.h"
#include "common/messaging/registry.h"
#include "common/messaging/spool.h"
#include "common/platform/process.h"
#include "kiv/send.h"
#include "support/kiv_child.h"
#include "support/perch_fixture.h"
#include "support/temp_home.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using kiv::ring::ReplyWaiter;
using testing_support::eventually;
using testing_support::kiv_exe;
using testing_support::KivChild;
using testing_support::run_kiv_in;

namespace {

class RingTest : public testing_support::TempHomeTest {
 protected:
  fs::path kdir() { return common::kivery::kivery_dir(); }
  std::vector<common::spool::SpoolRow> waiting(const std::string& id) {
    auto rows = common::spool::peek_all(id, kdir());
    EXPECT_TRUE(rows.ok());
    return rows.ok() ? *rows : std::vector<common::spool::SpoolRow>{};
  }
};

TEST_F(RingTest, OnlyANewMessageFromTheTargetAnswers) {
  // Waiting before the ring: not the answer.
  ASSERT_TRUE(common::spool::spool_message("me", "peer", "old", kdir()).ok());
  auto waiter = ReplyWaiter::open("me", "peer");
  ASSERT_TRUE(waiter.ok()) << waiter.error();
  ASSERT_TRUE(common::spool::spool_message("me", "other", "by spool", kdir()).ok());

  // Deliveries over the listener wait for it to take them: send from aside.
  auto sender = std::async(std::launch::async, [] {
    const bool first = kiv::send::deliver_body("me", "other", "by frame").ok();
    const bool second = kiv::send::deliver_body("me", "peer", "the answer").ok();
    return first && second;
  });
  auto reply = waiter->wait_until(Clock::now() + std::chrono::seconds(20));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->from, "peer");
  EXPECT_EQ(reply->body, "the answer");
  waiter->settle(true);  // printed: only now is it taken
  EXPECT_TRUE(sender.get());

  // Everything else still waits for the perch's own poll.
  std::vector<std::pair<std::string, std::string>> left;
  for (const auto& row : waiting("me")) left.emplace_back(row.from_id, row.body);
  EXPECT_EQ(left, (std::vector<std::pair<std::string, std::string>>{
                      {"peer", "old"}, {"other", "by spool"}, {"other", "by frame"}}));
}

TEST_F(RingTest, AnAnswerInTheSpoolIsTakenOnce) {
  auto waiter = ReplyWaiter::open("me", "peer");
  ASSERT_TRUE(waiter.ok()) << waiter.error();
  ASSERT_TRUE(common::spool::spool_message_deferred("me", "peer", "deferred answer", kdir()).ok());
  auto reply = waiter->wait_until(Clock::now() + std::chrono::seconds(20));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->body, "deferred answer");
  // Claimed for the ring until it is out, and marked only then: a hook of
  // the session that reads the same spool meanwhile is not handed it.
  EXPECT_EQ(*common::spool::pending_count("me", kdir()), 1);
  auto hook = common::spool::show_pending(
      "me", kdir(),
      [](const std::vector<common::spool::SpoolRow>&) -> common::Result<common::spool::Shown> {
        ADD_FAILURE() << "a hook was handed the answer ring is printing";
        return common::spool::Shown{};
      });
  ASSERT_TRUE(hook.ok()) << hook.error();
  waiter->settle(true);
  EXPECT_EQ(*common::spool::pending_count("me", kdir()), 0);
  EXPECT_TRUE(waiting("me").empty());
}

TEST_F(RingTest, AnAnswerThatCouldNotBePrintedStaysForThePerch) {
  auto waiter = ReplyWaiter::open("me", "peer");
  ASSERT_TRUE(waiter.ok()) << waiter.error();
  ASSERT_TRUE(common::spool::spool_message("me", "peer", "by spool", kdir()).ok());
  ASSERT_TRUE(waiter->wait_until(Clock::now() + std::chrono::seconds(20)).has_value());
  waiter->settle(false);
  auto sender = std::async(std::launch::async,
                           [] { return kiv::send::deliver_body("me", "peer", "by frame"); });
  // The first answer is the same spooled row again; then the frame.
  ASSERT_TRUE(waiter->wait_until(Clock::now() + std::chrono::seconds(20)).has_value());
  waiter->settle(true);
  auto reply = waiter->wait_until(Clock::now() + std::chrono::seconds(20));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->body, "by frame");
  waiter->settle(false);
  // Not taken: its sender spooled it for the perch.
  auto route = sender.get();
  ASSERT_TRUE(route.ok());
  EXPECT_EQ(*route, kiv::send::Route::Spool);
  std::vector<std::string> left;
  for (const auto& row : waiting("me")) left.push_back(row.body);
  EXPECT_EQ(left, std::vector<std::string>{"by frame"});
}

// A poll already serving FROM gets its registration back when ring ends.
TEST_F(RingTest, APollsRegistrationIsPutBackAfterTheWait) {
  KivChild poll(kiv_exe(), {"poll", "me", "listen"}, root());
  const auto poll_pid = static_cast<std::uint32_t>(poll.pid());
  ASSERT_TRUE(eventually([&] { return testing_support::poll_is_up("me", poll_pid); }))
      << poll.err();
  const auto before = common::registry::lookup("me", kdir());
  ASSERT_TRUE(before.has_value());
  {
    auto waiter = ReplyWaiter::open("me", "peer");
    ASSERT_TRUE(waiter.ok()) << waiter.error();
    EXPECT_EQ(common::registry::lookup_pid("me", kdir()), common::process::current_pid());
  }
  const auto after = common::registry::lookup("me", kdir());
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->address, before->address);
  EXPECT_EQ(after->pid, poll_pid);
  EXPECT_EQ(after->started, before->started);
  // And the poll is reached through it again.
  auto r = run_kiv_in({"send", "me", "peer"}, root(), "back to the poll");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(eventually([&] { return poll.out().find("back to the poll") != std::string::npos; }));
  ::kill(poll.pid(), SIGTERM);
  EXPECT_EQ(poll.wait(), 0);
}

TEST_F(RingTest, NoAnswerByTheDeadlineIsNothing) {
  auto waiter = ReplyWaiter::open("me", "peer");
  ASSERT_TRUE(waiter.ok()) << waiter.error();
  EXPECT_EQ(waiter->wait_until(Clock::now() + std::chrono::milliseconds(300)), std::nullopt);
}

TEST_F(RingTest, RefusalsAndATargetThatIsNotUp) {
  auto r = run_kiv_in({"ring", "../x"}, root());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "kiv: ring: target: invalid agent_id '../x': must match [A-Za-z0-9_-]{1,64}\n");
  r = run_kiv_in({"ask", "bob", "a b"}, root());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "kiv: ring: sender: invalid agent_id 'a b': must match [A-Za-z0-9_-]{1,64}\n");
  r = run_kiv_in({"ring", "bob", "bob"}, root());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "kiv: ring: 'bob' cannot answer itself; name another perch as FROM\n");

  // Never set up: the message is kept for bob, and nobody waits.
  r = run_kiv_in({"ring", "bob", "alice"}, root(), "are you there?");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "kiv: ring: 'bob' is not up; the message waits in its spool and no answer is "
            "awaited\n");
  auto rows = waiting("bob");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].from_id, "alice");
  EXPECT_EQ(rows[0].body, "are you there?");
}

// Two processes: ring asks bob as alice; bob answers with the deprecated
// reply command; ring prints the answer as poll would.
TEST_F(RingTest, AnsweredByASecondProcess) {
  ASSERT_EQ(run_kiv_in({"setup", "bob"}, root()).status, 0);
  KivChild ring(kiv_exe(), {"ring", "bob", "alice"}, root(), "what time is it?");
  ASSERT_TRUE(eventually([&] { return !waiting("bob").empty(); })) << ring.err();
  auto rows = waiting("bob");
  EXPECT_EQ(rows[0].from_id, "alice");
  EXPECT_EQ(rows[0].body, "what time is it?");

  auto answer = run_kiv_in({"reply", "alice", "bob"}, root(), "tea time\nsoon");
  EXPECT_EQ(answer.status, 0) << answer.err;
  EXPECT_EQ(ring.wait(), 0) << ring.err();
  EXPECT_EQ(ring.out(), "<EVENT type=\"msg\" from=\"bob\">tea time<br>soon</EVENT>\n");
  EXPECT_EQ(ring.err(), "");
  EXPECT_TRUE(waiting("alice").empty());
}

// Without FROM, ring answers on a perch of its own that the target sees as
// the sender, and removes it afterwards.
TEST_F(RingTest, WithoutFromTheAnswerComesToAPerchOfTheCall) {
  ASSERT_EQ(run_kiv_in({"setup", "bob"}, root()).status, 0);
  KivChild ring(kiv_exe(), {"ask", "bob"}, root(), "ping");
  ASSERT_TRUE(eventually([&] { return !waiting("bob").empty(); })) << ring.err();
  const std::string call_perch = waiting("bob")[0].from_id;
  EXPECT_EQ(call_perch, "ring-" + std::to_string(ring.pid()));

  auto answer = run_kiv_in({"send", call_perch, "bob"}, root(), "pong");
  EXPECT_EQ(answer.status, 0) << answer.err;
  EXPECT_EQ(ring.wait(), 0) << ring.err();
  EXPECT_EQ(ring.out(), "<EVENT type=\"msg\" from=\"bob\">pong</EVENT>\n");
  EXPECT_FALSE(fs::exists(common::kivery::perch_dir(call_perch)));
}

}  // namespace
