/*
 * Runs the listing and ending of process trees against real processes. A chain of three is
 * identified from its top pid, its descendants are listed, and the whole set is ended and checked
 * to be gone. A second test shows that a pid and a start time together make an identity.
 */
#include "common/process/process_tree.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "common/platform/process.h"
#include "support/process_chain.h"
#include "support/temp_home.h"

using common::process_tree::descendants_of;
using common::process_tree::end_processes;
using common::process_tree::identify;
using common::process_tree::still_runs;
using testing_support::ProcessChain;

namespace {

TEST(ProcessTreeTest, ListsAndEndsATreeFoundWhole) {
  testing_support::TempDir dir;
  const auto node = testing_support::chain_node_program();
  ProcessChain chain({{node, "top"}, {node, "middle"}, {node, "leaf"}}, dir.path());
  const auto root = identify(chain.pid(0));
  ASSERT_TRUE(root.has_value());
  EXPECT_TRUE(still_runs(*root));

  const auto found = descendants_of(*root);
  std::vector<std::uint32_t> pids;
  for (const auto& p : found) pids.push_back(p.pid);
  // The order counts too: middle comes before leaf, and the root itself is not in the result.
  EXPECT_EQ(pids, (std::vector<std::uint32_t>{chain.pid(1), chain.pid(2)}));

  // Ourselves are never part of a tree, even when listed from our own root.
  const auto self = identify(common::process::current_pid());
  ASSERT_TRUE(self.has_value());
  for (const auto& p : descendants_of(*self)) {
    EXPECT_NE(p.pid, common::process::current_pid());
  }
  const auto all = common::process::all_pids();
  EXPECT_NE(std::find(all.begin(), all.end(), chain.pid(2)), all.end());

  // The listing leaves the root out, so it is added by hand; otherwise the top process would not
  // be among those to end.
  std::vector<common::process_tree::ProcessIdentity> tree{*root};
  tree.insert(tree.end(), found.begin(), found.end());
  EXPECT_TRUE(end_processes(tree, std::chrono::milliseconds(2000)));
  for (const auto& p : tree) EXPECT_FALSE(still_runs(p)) << p.pid;
  EXPECT_FALSE(identify(chain.pid(2)).has_value());
}

TEST(ProcessTreeTest, AnIdentityWithAnotherStartTimeIsAnotherProcess) {
  const auto self = identify(common::process::current_pid());
  ASSERT_TRUE(self.has_value());
  EXPECT_TRUE(still_runs(*self));
  auto other = *self;
  other.start_time += 1;
  EXPECT_FALSE(still_runs(other));
  // Such an identity is never signalled; nor are we.
  EXPECT_TRUE(end_processes({other}, std::chrono::milliseconds(50)));
  EXPECT_FALSE(identify(0).has_value());
  // 0x80000000 is one above the largest signed 32-bit value, so as a signed pid it would turn
  // negative.
  EXPECT_FALSE(identify(0x80000000u).has_value());
}

}  // namespace
