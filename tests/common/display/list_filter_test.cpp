/*
 * Checks how two flags become a list mode and which entries that mode shows. The second flag wins:
 * with both set the mode is Offline, not All.
 */
#include "common/display/list_filter.h"

#include <gtest/gtest.h>

using namespace common::list_filter;

namespace {

TEST(ListFilter, FromFlagsChecksOfflineFirst) {
  EXPECT_EQ(from_flags(false, false), ListMode::Online);
  EXPECT_EQ(from_flags(true, false), ListMode::All);
  EXPECT_EQ(from_flags(false, true), ListMode::Offline);
  EXPECT_EQ(from_flags(true, true), ListMode::Offline);
}

TEST(ListFilter, WhichEntriesEachModeShows) {
  struct Case {
    ListMode mode;
    bool online;
    bool offline;
  };
  const Case cases[] = {
      {ListMode::Online, true, false},
      {ListMode::All, true, true},
      {ListMode::Offline, false, true},
  };
  // A failure prints the mode as its enum number.
  for (const auto& c : cases) {
    EXPECT_EQ(shows_online(c.mode), c.online) << static_cast<int>(c.mode);
    EXPECT_EQ(shows_offline(c.mode), c.offline) << static_cast<int>(c.mode);
  }
}

}  // namespace
