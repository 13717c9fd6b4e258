/*
 * Builds the two tables of live agents from perches, status files and running wrappers. Each
 * listing first collects the Self ids that have a wrapper into a set, then uses that set to fill
 * or skip rows and to choose whose hold notes follow the table. Rows are gathered in any order and
 * sorted only when printed. What is read is a series of separate looks, not one snapshot, so a
 * wrapper that ends midway may still be listed as running.
 */
#include "live/list.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "common/display/list_filter.h"
#include "common/home/kivery.h"
#include "common/home/perch.h"
#include "common/home/types.h"
#include "common/ids/id_validate.h"
#include "common/platform/disk_space.h"
#include "common/platform/os_error.h"
#include "common/project/project_history.h"
#include "common/wrapper_shared/psyche_hold.h"
#include "kiv/perch_list.h"
#include "live/psyche_status.h"
#include "live/touch.h"
#include "live/wrapper_finder.h"

namespace live::list {

namespace {

using common::id_validate::PSYCHE_SUFFIX;
using common::list_filter::ListMode;
using Table = std::vector<std::vector<std::string>>;

std::int64_t now_secs() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

// `notes` follow the table, one line each.
int print_table(const std::vector<std::string>& header, Table rows, const std::string& nothing_line,
                const std::vector<std::string>& notes = {}) {
  // Table and notes are joined into one text and written in one go.
  std::string text;
  if (rows.empty()) {
    text = nothing_line + "\n";
  } else {
    // Rows compare cell by cell as text, so the first column decides and, between equal ids, a PID
    // of "10" comes before "9".
    std::sort(rows.begin(), rows.end());
    text = kiv::perch_list::render_table(header, rows);
  }
  for (const auto& note : notes) text += note + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  // Output is buffered, so a full disk or closed pipe may show only at the flush; either kind of
  // failure gives 1.
  return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
}

std::string nothing_line(ListMode mode, bool here) {
  std::string line = mode == ListMode::All       ? "No live agents"
                     : mode == ListMode::Offline ? "No offline live agents"
                                                 : "No online live agents";
  if (here) line += " for this repository";
  return line + ".";
}

// A dash stands for a status that could not be read, so a missing file does not drop the row.
std::string generation_of(const std::string& self_id) {
  const auto status = context::read_psyche_status(self_id);
  return status ? std::to_string(status->generation) : "-";
}

std::string or_dash(const std::string& text) { return text.empty() ? "-" : text; }

// What holds each running psyche wrapper up (a file it cannot write), one
// line per wrapper, by Self id. A wrapper whose perch is on a read-only
// file system cannot say so in its hold file, which it writes in place:
// the listing sees that for itself, and says what it means.
std::vector<std::string> hold_notes(const std::set<std::string>& with_wrapper) {
  std::vector<std::string> notes;
  for (const auto& self_id : with_wrapper) {
    const std::string psyche_id = self_id + std::string(PSYCHE_SUFFIX);
    // The id with its suffix is checked anew, because it names the hold file and the perch
    // directory read below.
    if (!common::id_validate::validate_agent_id(psyche_id).ok()) continue;
    // The wrapper's own account comes first; the file system is looked at only when there is none,
    // so a wrapper gets at most one note.
    if (auto holding = common::psyche_hold::read_hold(psyche_id)) {
      notes.push_back("The psyche of '" + self_id + "' " + *holding + ".");
      continue;
    }
    const auto perch = common::kivery::perch_dir(psyche_id);
    // When the file system cannot be examined, no note is made rather than a guess.
    if (const auto room = common::disk_space::room_of(perch); room.ok() && room->read_only) {
      notes.push_back("The psyche of '" + self_id + "' is held up: " + perch.string() + ": " +
                      common::os_error::describe_errno(EROFS) +
                      "; it goes on once that file system is writable.");
    }
  }
  return notes;
}

}  // namespace

int run_list(const cli::LiveCommands::List& args) {
  const ListMode mode = common::list_filter::from_flags(args.all, args.offline);
  std::vector<std::string> repo_names;
  if (args.here) repo_names = common::kivery::derive_current_repo_names();
  std::set<std::string> with_wrapper;
  // Gathered once before the loop, so that each perch needs only a lookup and not another search
  // for wrappers.
  for (const auto& wrapper : wrapper_finder::list_wrappers()) with_wrapper.insert(wrapper.self_id);
  const std::int64_t now = now_secs();

  Table rows;
  std::set<std::string> shown_with_wrapper;
  for (const auto& entry : common::kivery::enumerate_perches()) {
    if (entry.info.state != common::types::PerchState::Live) continue;
    // The id names the status file below.
    if (!common::id_validate::validate_agent_id(entry.name).ok()) continue;
    const bool online = common::kivery::is_perch_online(entry.name);
    // The mode is asked about the side this perch is on: by default an online perch passes and an
    // offline one is skipped.
    if (online ? !common::list_filter::shows_online(mode)
               : !common::list_filter::shows_offline(mode)) {
      continue;
    }
    if (args.here && !common::kivery::perch_has_any_repo_history(entry.name, repo_names)) continue;
    const auto row = kiv::perch_list::describe_perch(entry, online, now);
    // Collected only after every filter has passed, so no note speaks of an agent that the table
    // leaves out.
    if (with_wrapper.count(entry.name)) shown_with_wrapper.insert(entry.name);
    // The cells must stay in the order of the header passed to print_table below.
    rows.push_back({row.id, row.online, with_wrapper.count(entry.name) ? "yes" : "no",
                    generation_of(entry.name), row.age, row.cwd});
  }
  return print_table({"ID", "ONLINE", "PSYCHE", "GEN", "AGE", "CWD"}, std::move(rows),
                     nothing_line(mode, args.here), hold_notes(shown_with_wrapper));
}

int run_list_psyches(const cli::LiveCommands::ListPsyches& /*args*/) {
  Table rows;
  std::set<std::string> with_wrapper;
  for (const auto& w : wrapper_finder::list_wrappers()) {
    // A set, so a Self with two wrappers during a handoff gets two rows but a single note.
    with_wrapper.insert(w.self_id);
    rows.push_back({w.self_id, std::to_string(w.pid), or_dash(w.gen), or_dash(w.period),
                    or_dash(w.session_name)});
  }
  // Must follow the loop above, which completes the set: a perch whose wrapper was listed there is
  // skipped, so it does not appear twice.
  for (const auto& psyche_id : touch::up_psyche_perches()) {
    // Cutting by length relies on each of these ids ending in PSYCHE_SUFFIX.
    const std::string self_id = psyche_id.substr(0, psyche_id.size() - PSYCHE_SUFFIX.size());
    if (with_wrapper.count(self_id)) continue;
    // With no wrapper there are no arguments to read, so the generation comes from the Self's
    // status file and the PID and period stay dashes.
    rows.push_back({self_id, "-", generation_of(self_id), "-",
                    "(perch " + psyche_id + " is up, but no psyche wrapper runs)"});
  }
  return print_table({"SELF_ID", "PID", "GEN", "PERIOD", "SESSION"}, std::move(rows),
                     "No psyche wrappers running.", hold_notes(with_wrapper));
}

}  // namespace live::list
