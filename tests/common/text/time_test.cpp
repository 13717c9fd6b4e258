/*
 * Pins the conversions between epoch seconds and local text: stamps, RFC 3339 output, parsing a
 * stamp back, relative ages, and the instants that a wall-clock time can name. Results that depend
 * on the zone are read under a ScopedTz, which sets TZ and later puts the former value back. TZ
 * belongs to the whole process, so these scopes must nest and cannot be used from several threads
 * at once.
 */
#include "common/text/time.h"

#include <gtest/gtest.h>
#include <time.h>

#include <climits>
#include <cstdlib>
#include <optional>
#include <regex>

namespace {

using common::time::format_rfc3339_local;
using common::time::format_timestamp;
using common::time::parse_timestamp;
using common::time::relative_time;

constexpr std::int64_t kWinter = 1767254400;  // 2026-01-01 08:00:00 UTC
constexpr std::int64_t kSummer = 1782932400;  // 2026-07-01 19:00:00 UTC

// Switches the local zone for one test and restores the previous one.
class ScopedTz {
 public:
  explicit ScopedTz(const char* zone) {
    // The old value is copied before setenv runs, since the pointer from getenv may no longer be
    // valid once the variable changes.
    if (const char* old = std::getenv("TZ")) saved_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~ScopedTz() {
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  // A copy would restore the zone a second time, perhaps after another scope had set its own.
  ScopedTz(const ScopedTz&) = delete;
  ScopedTz& operator=(const ScopedTz&) = delete;

 private:
  // No value means TZ was not set at all, which differs from an empty TZ, so the destructor then
  // removes the variable.
  std::optional<std::string> saved_;
};

// One instant read in one zone, with both texts expected for it. The stamp says PT for offsets
// other than -8 and -7 hours, so only the RFC 3339 text shows the offset in each case.
struct ZoneCase {
  const char* zone;
  std::int64_t epoch;
  const char* timestamp;
  const char* rfc3339;
};

TEST(TimeTest, TimestampAndRfc3339InSeveralZones) {
  const ZoneCase cases[] = {
      {"America/Los_Angeles", kWinter, "2026-01-01 00:00:00 PST", "2026-01-01T00:00:00-08:00"},
      {"America/Los_Angeles", kSummer, "2026-07-01 12:00:00 PDT", "2026-07-01T12:00:00-07:00"},
      {"UTC", kWinter, "2026-01-01 08:00:00 PT", "2026-01-01T08:00:00+00:00"},
      {"Europe/Berlin", kWinter, "2026-01-01 09:00:00 PT", "2026-01-01T09:00:00+01:00"},
      {"Europe/Berlin", kSummer, "2026-07-01 21:00:00 PT", "2026-07-01T21:00:00+02:00"},
      {"Asia/Kolkata", kSummer, "2026-07-02 00:30:00 PT", "2026-07-02T00:30:00+05:30"},
      {"America/St_Johns", kWinter, "2026-01-01 04:30:00 PT", "2026-01-01T04:30:00-03:30"},
      // Offsets of -8 and -7 hours are labelled by offset, whatever the zone.
      {"Etc/GMT+8", kSummer, "2026-07-01 11:00:00 PST", "2026-07-01T11:00:00-08:00"},
      {"Etc/GMT+7", kSummer, "2026-07-01 12:00:00 PDT", "2026-07-01T12:00:00-07:00"},
  };
  for (const ZoneCase& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " @" + std::to_string(c.epoch));
    ScopedTz tz(c.zone);
    EXPECT_EQ(format_timestamp(c.epoch), c.timestamp);
    EXPECT_EQ(format_rfc3339_local(c.epoch), c.rfc3339);
    // The log stamp is the time of day of the same local reading.
    EXPECT_EQ(common::time::format_local_time_of_day(c.epoch),
              std::string(c.rfc3339).substr(11, 8));
  }
}

TEST(TimeTest, ParseTimestampReadsBackEveryStamp) {
  const struct {
    const char* zone;
    std::int64_t epoch;
    const char* stamp;
  } cases[] = {
      {"America/Los_Angeles", kWinter, "2026-01-01 00:00:00 PST"},
      {"America/Los_Angeles", kSummer, "2026-07-01 12:00:00 PDT"},
      {"UTC", kWinter, "2026-01-01 08:00:00 PT"},
      {"Asia/Kolkata", kSummer, "2026-07-02 00:30:00 PT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stamp);
    ScopedTz tz(c.zone);
    // PT carries no offset, so such a stamp is read in the zone in force: 00:30 on 2 July in
    // Kolkata less 5:30 is 19:00 UTC on 1 July, which is kSummer.
    EXPECT_EQ(parse_timestamp(c.stamp), c.epoch);
  }
  // PST and PDT name their offset, so the reader's zone does not matter.
  ScopedTz tz("Asia/Kolkata");
  EXPECT_EQ(parse_timestamp("2026-01-01 00:00:00 PST"), kWinter);
  EXPECT_EQ(parse_timestamp("2026-07-01 12:00:00 PDT"), kSummer);
  // Midnight UTC on 1 March 2024 is 16:00 the day before at -8 hours, which falls on the leap day.
  EXPECT_EQ(parse_timestamp("2024-02-29 16:00:00 PST"), 1709251200);
}

TEST(TimeTest, ParseTimestampRefusesOtherTexts) {
  for (const char* text :
       {"", "2026-01-01 00:00:00", "2026-01-01 00:00:00 ", "2026-01-01 00:00:00 UTC",
        "2026-01-01T00:00:00 PST", "2026-13-01 00:00:00 PST", "2025-02-29 00:00:00 PST",
        "2026-01-01 24:00:00 PST", "2026-01-01 00:60:00 PST", "2026-1-01 00:00:00 PST",
        "2026-01-01 00:00:0x PST", "2026-01-00 00:00:00 PST"}) {
    SCOPED_TRACE(text);
    // mktime would carry month 13, day 0 or hour 24 over into the neighbouring field, so getting
    // nothing back shows that ranges are checked and not normalised.
    EXPECT_EQ(parse_timestamp(text), std::nullopt);
  }
}

TEST(TimeTest, TimestampOfNowHasTheStampShape) {
  ScopedTz tz("America/Los_Angeles");
  const std::string now = format_timestamp();
  EXPECT_TRUE(std::regex_match(now, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d P[SD]T)"))) << now;
}

TEST(TimeTest, InstantsOutsideTheCalendarStillGiveAStamp) {
  ScopedTz tz("UTC");
  // The year this instant falls in does not fit the int of struct tm, and the text expected
  // instead is that of instant 0. Being negative is no error in itself: -1 converts normally
  // below.
  EXPECT_EQ(format_timestamp(INT64_MAX), "1970-01-01 00:00:00 PT");
  EXPECT_EQ(format_rfc3339_local(INT64_MIN), "1970-01-01T00:00:00+00:00");
  EXPECT_EQ(format_rfc3339_local(-1), "1969-12-31T23:59:59+00:00");
}

TEST(TimeTest, ZoneChangeTakesEffectWithinTheProcess) {
  ScopedTz la("America/Los_Angeles");
  EXPECT_EQ(format_timestamp(kWinter), "2026-01-01 00:00:00 PST");
  {
    ScopedTz utc("UTC");
    EXPECT_EQ(format_timestamp(kWinter), "2026-01-01 08:00:00 PT");
  }
  // The inner scope has put back the outer zone, not the one the process started with.
  EXPECT_EQ(format_timestamp(kWinter), "2026-01-01 00:00:00 PST");
}

TEST(TimeTest, RelativeTimeBuckets) {
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "0s ago"},        {30, "30s ago"},           {59, "59s ago"},        {60, "1m ago"},
      {300, "5m ago"},      {3599, "59m ago"},         {3600, "1h ago"},       {10800, "3h ago"},
      {86399, "23h ago"},   {86400, "1d ago"},         {172800, "2d ago"},     {604799, "6d ago"},
      {604800, "1w ago"},   {1209600, "2w ago"},       {29 * 86400, "4w ago"}, {2592000, "1mo ago"},
      {5184000, "2mo ago"}, {364 * 86400, "12mo ago"}, {31536000, "1y ago"},   {63072000, "2y ago"},
  };
  // Units are whole divisions, rounded down, with months of 30 days and years of 365: 29 days are
  // 29 / 7 = 4 weeks, and 364 days are 364 / 30 = 12 months, one day short of a year.
  for (const auto& [now, want] : cases) {
    EXPECT_EQ(relative_time(0, now), want) << "now=" << now;
  }
}

TEST(TimeTest, RelativeTimeNeverGoesNegativeOrOverflows) {
  EXPECT_EQ(relative_time(1000, 1000), "0s ago");
  EXPECT_EQ(relative_time(2000, 1000), "0s ago");
  EXPECT_EQ(relative_time(INT64_MAX, INT64_MIN), "0s ago");
  // The true difference does not fit; it saturates at the largest value.
  EXPECT_EQ(relative_time(INT64_MIN, INT64_MAX), std::to_string(INT64_MAX / 31536000) + "y ago");
  // A small negative start is enough to overflow, since INT64_MAX + 10 does not fit either.
  EXPECT_EQ(relative_time(-10, INT64_MAX), std::to_string(INT64_MAX / 31536000) + "y ago");
}

TEST(TimeTest, LocalInstantsAcrossClockChanges) {
  using common::time::local_instants;
  ScopedTz la("America/Los_Angeles");
  // 2026-01-15 09:00 PST.
  EXPECT_EQ(local_instants({2026, 1, 15, 9, 0, 0}), std::vector<std::int64_t>{1768496400});
  // Skipped at the spring change, repeated (PDT first, then PST) in autumn.
  EXPECT_TRUE(local_instants({2026, 3, 8, 2, 30, 0}).empty());
  // The two instants lie 3600 seconds apart, as the clock passes 01:30 once before and once after
  // it is set back.
  EXPECT_EQ(local_instants({2026, 11, 1, 1, 30, 0}),
            (std::vector<std::int64_t>{1793521800, 1793525400}));
  // No such date.
  EXPECT_TRUE(local_instants({2026, 2, 29, 12, 0, 0}).empty());
}

}  // namespace
