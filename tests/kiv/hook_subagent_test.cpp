/*
 * Runs both subagent hooks against a perch with one waiting message and checks that they exit
 * cleanly, print nothing and leave the message in the spool.
 */
#include "kiv/hook_subagent.h"

#include <gtest/gtest.h>

#include <string>

#include "common/home/kivery.h"
#include "common/home/perch.h"
#include "common/home/types.h"
#include "common/messaging/spool.h"
#include "support/kiv_child.h"
#include "support/temp_home.h"

using testing_support::TempHomeTest;

namespace {

class HookSubagentTest : public TempHomeTest {};

TEST_F(HookSubagentTest, TakeALargeInputAndSayNothing) {
  // The session's perch has a pending message: a subagent's hook must leave
  // it for the Self.
  const auto info = common::types::InfoJson::create(
      "alice", "listen", 1, "0b7c5f52-4a0e-4d35-9d0e-3b1f2f0c9a11",
      common::types::PerchState::Listener, std::nullopt, std::nullopt);
  ASSERT_TRUE(common::kivery::write_info("alice", info).ok());
  testing_support::write_file(common::kivery::ready_file("alice"), "");
  ASSERT_TRUE(
      common::spool::spool_message("alice", "bob", "hi", common::kivery::kivery_dir()).ok());

  // The padding is 1 << 20, or 1,048,576 bytes, well past the 65,536 a Linux pipe holds by
  // default, so input of this size cannot simply sit in a pipe unread.
  const std::string input = R"({"session_id":"0b7c5f52-4a0e-4d35-9d0e-3b1f2f0c9a11",)"
                            R"("hook_event_name":"SubagentStop","pad":")" +
                            std::string(1 << 20, 'p') + "\"}";
  for (const char* command : {"hook-subagent-start", "hook-subagent-stop"}) {
    SCOPED_TRACE(command);
    const auto run = testing_support::run_kiv_in({command}, root(), input);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
  }
  // Counted once after both commands have run, so a single remaining row clears the start hook and
  // the stop hook together.
  auto rows = common::spool::peek_all("alice", common::kivery::kivery_dir());
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(rows->size(), 1u);
}

}  // namespace
