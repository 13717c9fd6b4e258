/*
 * Collects perches, filters them and prints them as one aligned text table. Two sources feed the
 * full listing: enumerated perches with their records, and a separate directory walk that picks up
 * directories whose record is unreadable or absent. Either kind becomes a row of plain strings, so
 * sorting, width calculation and printing no longer depend on where a row came from. The working
 * listing uses the enumerated perches alone. Nothing is kept between calls.
 */
#include "kiv/perch_list.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "common/display/list_filter.h"
#include "common/home/kivery.h"
#include "common/home/perch.h"
#include "common/home/types.h"
#include "common/ids/id_validate.h"
#include "common/messaging/spool.h"
#include "common/project/project_history.h"
#include "common/text/time.h"

namespace kiv::perch_list {

namespace {

using common::kivery::PerchEntry;
using common::list_filter::ListMode;

// The order here must match the order in which render_table lists the cells of a PerchRow, since
// headers and cells are paired by position alone.
constexpr std::array<const char*, 6> kHeader = {"ID", "STATE", "ONLINE", "PID", "AGE", "CWD"};

// A dangling link counts as existing, because the link itself is examined and not its target. A
// status error, such as a denied permission, counts as absent.
bool exists_no_follow(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::symlink_status(path, ec).type() !=
             std::filesystem::file_type::not_found &&
         !ec;
}

// The row of a perch without a readable record: only its id is known.
PerchRow unlisted_row(const UnlistedPerch& perch) {
  const bool unreadable = perch.kind == UnlistedPerch::Kind::Unreadable;
  return PerchRow{perch.id, unreadable ? "unreadable" : "spool-only", "?", "-", "-", "-"};
}

// Wall clock rather than a steady clock, because the result is compared with start times parsed
// from records.
std::int64_t now_secs() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

std::vector<std::string> perch_directory_ids() {
  namespace fs = std::filesystem;
  std::vector<std::string> ids;
  std::error_code ec;
  // A kivery directory that is missing or cannot be opened gives an empty list, not an error. A
  // failure later in the walk ends it and keeps the ids gathered so far.
  fs::directory_iterator it(common::kivery::kivery_dir(), ec);
  if (ec) return ids;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string id = it->path().filename().native();
    // Only a valid id becomes a perch path.
    if (!common::id_validate::validate_agent_id(id).ok()) continue;
    std::error_code entry_ec;
    // Testing the entry itself keeps out links to directories. An entry whose status cannot be
    // read has no directory type, so it alone is skipped.
    if (fs::is_directory(it->symlink_status(entry_ec))) ids.push_back(std::move(id));
  }
  return ids;
}

std::vector<UnlistedPerch> unlisted_perches() {
  std::vector<UnlistedPerch> found;
  // The reference is mutable so that the id can be moved into the result; the paths built from it
  // must therefore be computed before that move.
  for (auto& id : perch_directory_ids()) {
    const std::filesystem::path dir = common::kivery::perch_dir(id);
    // The record file is tested first: a directory with both a broken record and a spool is
    // reported as Unreadable, and one with neither is left out.
    if (exists_no_follow(common::kivery::info_file(id))) {
      if (!common::types::read_info_in(dir)) {
        found.push_back({std::move(id), UnlistedPerch::Kind::Unreadable});
      }
    } else if (exists_no_follow(dir / common::spool::SPOOL_FILE)) {
      found.push_back({std::move(id), UnlistedPerch::Kind::SpoolOnly});
    }
  }
  return found;
}

PerchRow describe_perch(const PerchEntry& entry, bool online, std::int64_t now) {
  PerchRow row;
  row.id = entry.name;
  row.state = std::string(common::types::to_text(entry.info.state));
  row.online = online ? "yes" : "no";
  // A record's pid is either a number or text, and text is shown as it stands. Absent or empty
  // text becomes "-" below, so the column never looks blank.
  if (auto pid = entry.info.pid.as_number()) {
    row.pid = std::to_string(*pid);
  } else {
    row.pid = entry.info.pid.as_text().value_or("");
  }
  if (row.pid.empty()) row.pid.push_back('-');
  auto started = common::time::parse_timestamp(entry.info.started);
  row.age = started ? common::time::relative_time(*started, now) : "-";
  row.cwd = entry.info.cwd && !entry.info.cwd->empty() ? *entry.info.cwd : "-";
  return row;
}

namespace {

void print(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  // Flushing puts the table out before anything run_list then writes to standard error.
  std::fflush(stdout);
}

void print_rows(std::vector<PerchRow> rows, const std::string& nothing_line) {
  if (rows.empty()) {
    print(nothing_line + "\n");
    return;
  }
  // Ids compare character by character, not by number: "fox-w10" comes before "fox-w2".
  std::sort(rows.begin(), rows.end(),
            [](const PerchRow& a, const PerchRow& b) { return a.id < b.id; });
  print(render_table(rows));
}

std::string nothing_line(ListMode mode, bool here) {
  std::string line = mode == ListMode::All       ? "No perches"
                     : mode == ListMode::Offline ? "No offline perches"
                                                 : "No online perches";
  if (here) line += " for this repository";
  return line + ".";
}

// True when `id` is "<self>-w" followed by one or more digits.
bool is_worker_of(const std::string& id, const std::string& self) {
  // With self "fox" the prefix is "fox-w", 5 characters. "fox-w12" passes, "fox-w" fails the size
  // test, and "fox-w1a" fails because "a" is no digit.
  const std::string prefix = self + "-w";
  return id.size() > prefix.size() && id.compare(0, prefix.size(), prefix) == 0 &&
         id.find_first_not_of("0123456789", prefix.size()) == std::string::npos;
}

}  // namespace

std::string render_table(const std::vector<PerchRow>& rows) {
  std::vector<std::vector<std::string>> cells;
  cells.reserve(rows.size());
  for (const auto& r : rows) cells.push_back({r.id, r.state, r.online, r.pid, r.age, r.cwd});
  return render_table(std::vector<std::string>(kHeader.begin(), kHeader.end()), cells);
}

std::string render_table(const std::vector<std::string>& header,
                         const std::vector<std::vector<std::string>>& rows) {
  const std::size_t columns = header.size();
  std::vector<std::size_t> width(columns);
  for (std::size_t c = 0; c < columns; ++c) width[c] = header[c].size();
  for (const auto& row : rows) {
    // Cells beyond the header's columns are neither measured here nor printed below.
    for (std::size_t c = 0; c < columns && c < row.size(); ++c) {
      width[c] = std::max(width[c], row[c].size());
    }
  }
  auto line = [&](const std::vector<std::string>& values) {
    std::string out;
    for (std::size_t c = 0; c < columns; ++c) {
      const std::string empty;
      const std::string& value = c < values.size() ? values[c] : empty;
      out += value;
      // The subtraction is unsigned and cannot wrap, because width covers the header and every
      // row. If "fox-w12" is the widest id, the width is 7: "ID" gets 7 - 2 + 2 = 7 blanks and
      // "fox-w12" gets 2.
      if (c + 1 < columns) out += std::string(width[c] - value.size() + 2, ' ');
    }
    return out + "\n";
  };
  std::string text = line(header);
  for (const auto& row : rows) text += line(row);
  return text;
}

// Either sign is enough, so a perch with a worker id counts whatever state its record holds.
bool is_working_perch(const std::string& id, const std::string& state) {
  return state == common::types::to_text(common::types::PerchState::Working) ||
         common::kivery::is_worker_perch(id);
}

int run_list(const cli::Commands::List& args) {
  const ListMode mode = common::list_filter::from_flags(args.all, args.offline);
  std::vector<std::string> repo_names;
  if (args.here) repo_names = common::kivery::derive_current_repo_names();
  // Read once, so that all ages in the table are measured from the same instant.
  const std::int64_t now = now_secs();
  std::vector<PerchRow> rows;
  for (const auto& entry : common::kivery::enumerate_perches()) {
    const bool online = common::kivery::is_perch_online(entry.name);
    if (online ? !common::list_filter::shows_online(mode)
               : !common::list_filter::shows_offline(mode)) {
      continue;
    }
    if (args.here && !common::kivery::perch_has_any_repo_history(entry.name, repo_names)) {
      continue;
    }
    rows.push_back(describe_perch(entry, online, now));
  }
  // A perch without a readable record cannot say whether it is online nor
  // which repositories it worked in: shown with the offline ones, never
  // under --here.
  std::vector<std::string> unreadable;
  if (common::list_filter::shows_offline(mode) && !args.here) {
    for (const auto& perch : unlisted_perches()) {
      rows.push_back(unlisted_row(perch));
      // Spool-only perches get a row but no repair hint, as they have no record file to replace.
      if (perch.kind == UnlistedPerch::Kind::Unreadable) unreadable.push_back(perch.id);
    }
  }
  print_rows(std::move(rows), nothing_line(mode, args.here));
  for (const auto& id : unreadable) {
    std::fprintf(stderr,
                 "kiv: list: the record %s cannot be read; write a fresh one with 'kiv setup %s' "
                 "(for a live agent: 'kiv live revive %s')\n",
                 common::kivery::info_file(id).c_str(), id.c_str(), id.c_str());
  }
  return 0;
}

int run_list_working(const cli::Commands::ListWorking& args) {
  if (args.self_id) {
    // Checked before any perch is read, so a malformed id ends with status 1 and prints no table.
    if (auto check = common::id_validate::validate_agent_id(*args.self_id); !check.ok()) {
      std::fprintf(stderr, "kiv: list-working: %s\n", check.error().c_str());
      return 1;
    }
  }
  const std::int64_t now = now_secs();
  std::vector<PerchRow> rows;
  for (const auto& entry : common::kivery::enumerate_perches()) {
    const std::string state(common::types::to_text(entry.info.state));
    if (!is_working_perch(entry.name, state)) continue;
    // A perch is dropped only when both tests fail: a matching parent_id admits a perch whose name
    // does not follow the worker pattern.
    if (args.self_id && !is_worker_of(entry.name, *args.self_id) &&
        entry.info.parent_id != *args.self_id) {
      continue;
    }
    if (!common::kivery::is_perch_online(entry.name)) continue;
    // Offline perches were skipped just above, so online is passed as a constant.
    rows.push_back(describe_perch(entry, true, now));
  }
  print_rows(std::move(rows), args.self_id ? "No working perches of '" + *args.self_id + "' online."
                                           : std::string("No working perches online."));
  return 0;
}

}  // namespace kiv::perch_list
