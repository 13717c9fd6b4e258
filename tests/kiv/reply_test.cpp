/*
 * Checks that a reply is a send with the ids turned round: as_send() maps the arguments, and runs
 * of the command then leave their messages in the asker's spool or refuse a malformed id.
 */
#include "kiv/reply.h"

#include <gtest/gtest.h>

#include "common/home/kivery.h"
#include "common/messaging/spool.h"
#include "support/kiv_child.h"
#include "support/temp_home.h"

using testing_support::run_kiv_in;

namespace {

using ReplyTest = testing_support::TempHomeTest;

TEST_F(ReplyTest, StandsForSendReplyTo) {
  cli::Commands::Reply args;
  args.sender = "asker";
  args.my_id = "me";
  const auto send = kiv::reply::as_send(args);
  EXPECT_EQ(send.reply_to, "asker");
  EXPECT_EQ(send.target, "me");
  EXPECT_EQ(send.from, std::nullopt);
  EXPECT_FALSE(send.deferred);
}

TEST_F(ReplyTest, AnswersTheSenderWithOrWithoutMyId) {
  auto r = run_kiv_in({"reply", "asker", "me"}, root(), "named");
  EXPECT_EQ(r.status, 0) << r.err;
  r = run_kiv_in({"reply", "asker"}, root(), "anonymous");
  EXPECT_EQ(r.status, 0) << r.err;
  // Nothing polls for the asker, so both messages wait in the spool, in the order sent. A reply
  // without an own id is stored with an empty from_id.
  auto rows = common::spool::peek_all("asker", common::kivery::kivery_dir());
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].from_id, "me");
  EXPECT_EQ((*rows)[0].body, "named");
  EXPECT_EQ((*rows)[1].from_id, "");
  EXPECT_EQ((*rows)[1].body, "anonymous");
}

TEST_F(ReplyTest, MalformedIdsAreRefused) {
  auto r = run_kiv_in({"reply", "../asker", "me"}, root(), "x");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("invalid agent_id '../asker'"), std::string::npos) << r.err;
  r = run_kiv_in({"reply", "asker", "m e"}, root(), "x");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("invalid agent_id 'm e'"), std::string::npos) << r.err;
  // Even the second run, whose target is well formed, leaves no perch behind.
  EXPECT_FALSE(std::filesystem::exists(common::kivery::perch_dir("asker")));
}

}  // namespace
