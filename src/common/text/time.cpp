#include "common/text/time.h"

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

// Days from 1970-01-01 to the given day of the proleptic Gregorian calendar.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool is_leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in_month(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// The number in `text` at [pos, pos + len) when all of it is ASCII digits.
std::optional<int> digits_at(std::string_view text, std::size_t pos, std::size_t len) {
  int value = 0;
  for (std::size_t i = pos; i < pos + len; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return value;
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

std::optional<std::int64_t> parse_timestamp(std::string_view text) {
  // "YYYY-MM-DD HH:MM:SS " and a label
  constexpr std::size_t kFixed = 20;
  if (text.size() <= kFixed || text[4] != '-' || text[7] != '-' || text[10] != ' ' ||
      text[13] != ':' || text[16] != ':' || text[19] != ' ') {
    return std::nullopt;
  }
  const auto year = digits_at(text, 0, 4), month = digits_at(text, 5, 2),
             day = digits_at(text, 8, 2), hour = digits_at(text, 11, 2),
             minute = digits_at(text, 14, 2), second = digits_at(text, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  if (*month < 1 || *month > 12 || *day < 1 || *day > days_in_month(*year, *month) || *hour > 23 ||
      *minute > 59 || *second > 60) {
    return std::nullopt;
  }
  const std::string_view label = text.substr(kFixed);
  if (label == "PST" || label == "PDT") {
    const long offset = label == "PST" ? kPacificStandardOffset : kPacificDaylightOffset;
    const std::int64_t local =
        days_from_civil(*year, static_cast<unsigned>(*month), static_cast<unsigned>(*day)) * 86400 +
        *hour * 3600 + *minute * 60 + *second;
    return local - offset;
  }
  if (label != "PT") return std::nullopt;
  ::tzset();
  struct tm tm {};
  tm.tm_year = *year - 1900;
  tm.tm_mon = *month - 1;
  tm.tm_mday = *day;
  tm.tm_hour = *hour;
  tm.tm_min = *minute;
  tm.tm_sec = *second;
  tm.tm_isdst = -1;
  const time_t t = ::mktime(&tm);
  if (t == static_cast<time_t>(-1)) return std::nullopt;
  return static_cast<std::int64_t>(t);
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

std::string format_local_time_of_day(std::int64_t epoch) {
  return format_date_time(local_tm(epoch), "%H:%M:%S");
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
