/*
 * Draws 200 generated ids and checks that they have the UUID shape, use lowercase hex and never
 * repeat.
 */
#include "common/ids/session_id.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

using common::session_id::generate_uuid_v4;
using common::session_id::is_uuid_shape;

namespace {

TEST(SessionId, GeneratedIdsAreDistinctVersionFourUuids) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const auto id = generate_uuid_v4();
    ASSERT_TRUE(id.ok()) << id.error();
    EXPECT_TRUE(is_uuid_shape(*id)) << *id;
    // In the 8-4-4-4-12 layout, index 14 is the version digit and index 19 carries the variant.
    EXPECT_EQ((*id)[14], '4') << *id;
    EXPECT_NE(std::string("89ab").find((*id)[19]), std::string::npos) << *id;
    EXPECT_EQ(id->find_first_of("ABCDEF"), std::string::npos) << *id;
    seen.insert(*id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

}  // namespace
