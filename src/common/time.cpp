#include "common/time.h"

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace common::time {

namespace {

constexpr long kPacificStandardOffset = -28800;
constexpr long kPacificDaylightOffset = -25200;

// Broken-down local time of `epoch`. A value the calendar cannot hold falls
// back to the epoch itself, so the formatters above never fail.
struct tm local_tm(std::int64_t epoch) {
  // localtime_r need not look at TZ again; tzset makes a changed zone count.
  ::tzset();
  struct tm out {};
  const time_t t = static_cast<time_t>(epoch);
  if (::localtime_r(&t, &out) == nullptr) {
    const time_t zero = 0;
    ::localtime_r(&zero, &out);
  }
  return out;
}

std::string format_date_time(const struct tm& tm, const char* pattern) {
  char buf[64];
  const std::size_t n = std::strftime(buf, sizeof buf, pattern, &tm);
  return std::string(buf, n);
}

std::int64_t now_epoch() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

std::string format_timestamp() { return format_timestamp(now_epoch()); }

std::string format_timestamp(std::int64_t epoch) {
  const struct tm tm = local_tm(epoch);
  const char* label = "PT";
  if (tm.tm_gmtoff == kPacificStandardOffset) label = "PST";
  if (tm.tm_gmtoff == kPacificDaylightOffset) label = "PDT";
  return format_date_time(tm, "%Y-%m-%d %H:%M:%S") + " " + label;
}

std::string relative_time(std::int64_t then, std::int64_t now) {
  std::int64_t delta = 0;
  if (__builtin_sub_overflow(now, then, &delta)) {
    // Only a positive `now` minus a negative `then` can overflow upwards.
    delta = now > then ? INT64_MAX : INT64_MIN;
  }
  if (delta < 0) delta = 0;

  struct Bucket {
    std::int64_t below;
    std::int64_t unit;
    const char* suffix;
  };
  static constexpr Bucket kBuckets[] = {
      {60, 1, "s ago"},         {3600, 60, "m ago"},        {86400, 3600, "h ago"},
      {604800, 86400, "d ago"}, {2592000, 604800, "w ago"}, {31536000, 2592000, "mo ago"},
  };
  for (const Bucket& b : kBuckets) {
    if (delta < b.below) return std::to_string(delta / b.unit) + b.suffix;
  }
  return std::to_string(delta / 31536000) + "y ago";
}

std::string format_rfc3339_local(std::int64_t epoch) {
  const struct tm tm = local_tm(epoch);
  const long offset = tm.tm_gmtoff;
  const long magnitude = offset < 0 ? -offset : offset;
  char zone[48];
  std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", offset < 0 ? '-' : '+', magnitude / 3600,
                (magnitude % 3600) / 60);
  return format_date_time(tm, "%Y-%m-%dT%H:%M:%S") + zone;
}

std::vector<std::int64_t> local_instants(const CivilTime& civil) {
  using namespace std::chrono;
  const year_month_day ymd{year{civil.year}, month{civil.month}, day{civil.day}};
  if (!ymd.ok()) return {};
  // The wall-clock reading counted as if it were UTC; an instant e shows it
  // exactly when the zone's offset at e is wall - e.
  const std::int64_t wall = sys_days{ymd}.time_since_epoch().count() * 86400 + civil.hour * 3600 +
                            civil.minute * 60 + civil.second;
  // Every offset that holds within a day of the reading; a clock change
  // near it shows up as a second offset.
  std::vector<long> offsets;
  for (const std::int64_t probe : {wall - 86400, wall, wall + 86400}) {
    const long off = local_tm(probe).tm_gmtoff;
    if (std::find(offsets.begin(), offsets.end(), off) == offsets.end()) offsets.push_back(off);
  }
  std::vector<std::int64_t> instants;
  for (const long off : offsets) {
    const std::int64_t candidate = wall - off;
    if (local_tm(candidate).tm_gmtoff == off) instants.push_back(candidate);
  }
  std::sort(instants.begin(), instants.end());
  instants.erase(std::unique(instants.begin(), instants.end()), instants.end());
  return instants;
}

}  // namespace common::time
