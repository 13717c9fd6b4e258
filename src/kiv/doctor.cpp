/*
 * Builds the health report as a flat list of rows: each check returns its own rows, run_checks
 * joins them in report order, and run_doctor prints them and derives the exit status from the same
 * list. The checks that can repair take the fix flag; they add the outcome of a repair after the
 * row naming the problem or, for broken worktrees and files left aside, put it in that row's
 * place. A failed home ends the run after the disk row, since the other checks work on what lies
 * below the home. A fatal stop is caught per check, so one broken area still leaves a report on
 * the others.
 */
#include "kiv/doctor.h"

#include <fmt/core.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <system_error>

#include "common/core/fatal.h"
#include "common/home/kivery.h"
#include "common/home/perch.h"
#include "common/home/types.h"
#include "common/ids/id_validate.h"
#include "common/messaging/registry.h"
#include "common/platform/private_fs.h"
#include "common/text/utf8.h"
#include "common/tracked/git.h"
#include "common/tracked/tracked_status.h"
#include "common/tracked/tracked_worktree.h"
#include "kiv/doctor_disk.h"
#include "kiv/doctor_files.h"
#include "kiv/doctor_owners.h"

namespace kiv::doctor {

namespace fs = std::filesystem;
using common::tracked::WorktreeScope;
using common::tracked::WorktreeState;
using common::types::PerchState;

namespace {

DiagRow pass(std::string name, std::string detail) {
  return {std::move(name), DiagStatus::Pass, std::move(detail)};
}
DiagRow warn(std::string name, std::string detail) {
  return {std::move(name), DiagStatus::Warn, std::move(detail)};
}
DiagRow fail(std::string name, std::string detail) {
  return {std::move(name), DiagStatus::Fail, std::move(detail)};
}

// Looks at the path itself, so a dangling symbolic link counts as there. A path that cannot be
// examined, for instance for lack of permission, counts as absent.
bool exists_no_follow(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

// Answers exactly one row: the first directory that fails ends the check, with the home tried
// before the kivery.
std::vector<DiagRow> check_home() {
  const fs::path home = common::kivery::nuq_home();
  const fs::path kivery = common::kivery::kivery_dir();
  for (const auto& [dir, what] : {std::pair{home, "home"}, std::pair{kivery, "kivery"}}) {
    if (auto st = common::private_fs::check_writable_dir(dir, what); !st.ok()) {
      return {fail("home", st.error())};
    }
  }
  return {pass("home", fmt::format("home at {}, kivery at {}", home.string(), kivery.string()))};
}

// Adds rows for perches with trouble and sums up when there are none. A perch is stale when four
// things hold together: its ready file is there, its record has a numeric pid, that process is
// dead, and no live parent is recorded. Each continue below drops a perch that misses one of them.
std::vector<DiagRow> check_perches(bool fix) {
  const fs::path kivery = common::kivery::kivery_dir();
  std::vector<DiagRow> rows;
  // Only a valid id becomes a perch path; a link is no perch directory, and
  // a directory without a record holds only a spool so far.
  common::kivery::PerchFilter filter;
  filter.valid_ids = true;
  filter.no_links = true;
  // Perches with an unreadable record have to come through the scan, because the loop below
  // reports them.
  filter.unreadable = true;
  std::error_code ec;
  const auto scan = common::kivery::scan_kivery(filter, &ec);
  if (!scan) return {warn("perches", "cannot list " + kivery.string() + ": " + ec.message())};
  // This includes unreadable records, but the summary using it is printed when no row was added,
  // and each unreadable record adds one.
  const std::size_t records = scan->perches.size();
  for (const auto& perch : scan->perches) {
    const std::string& id = perch.name;
    const fs::path dir = common::kivery::perch_dir(id);
    const std::string name = "perch:" + id;
    const auto& info = perch.record;
    if (!info) {
      rows.push_back(warn(name, unreadable_record_detail(id)));
      continue;
    }
    // Without a ready file the perch is not up, so a dead pid in its record is no sign of trouble.
    if (!exists_no_follow(common::kivery::ready_file(id))) continue;
    const auto pid = info->pid.as_number();
    // A pid that is not a number cannot be tested for life, so such a perch is passed over rather
    // than called stale.
    if (!pid || common::types::is_process_alive(*pid)) continue;
    if (info->parent_pid && common::types::is_process_alive(*info->parent_pid)) continue;

    const std::string state(common::types::to_text(info->state));
    // This must stay ahead of the fix branch: the continue is what keeps --fix from stopping a
    // background perch.
    if (common::types::is_background_perch(info->state)) {
      rows.push_back(warn(name, fmt::format("{} perch is up while pid {} is dead; left alone "
                                            "(its wrapper ends it)",
                                            state, *pid)));
      continue;
    }
    rows.push_back(warn(name, fmt::format("stale {} perch: ready, but pid {} is dead and no "
                                          "live parent (run --fix to clean)",
                                          state, *pid)));
    if (!fix) continue;
    // The stop hands back no result here, so success is judged by whether the ready file is gone
    // afterwards. The stale row above stays in the report, and a cleaned perch therefore shows two
    // rows, a Warn and then a Pass.
    common::kivery::soft_stop_perch(dir, id);
    if (exists_no_follow(common::kivery::ready_file(id))) {
      rows.push_back(warn(name, "clean failed: its ready file remains"));
    } else {
      rows.push_back(pass(name, "cleaned stale perch"));
    }
  }
  if (rows.empty())
    rows.push_back(pass("perches", fmt::format("{} record(s), none stale", records)));
  return rows;
}

// Like the perch check, lists rows with trouble and sums up when there are none. A missing
// registry file passes, as nothing has been registered yet, while one that cannot be listed warns.
std::vector<DiagRow> check_registry(bool fix) {
  const fs::path kivery = common::kivery::kivery_dir();
  if (!exists_no_follow(kivery / common::registry::REGISTRY_FILE))
    return {pass("registry", "no registry yet")};
  auto listed = common::registry::list_all(kivery);
  if (!listed.ok()) return {warn("registry", "cannot read: " + listed.error())};
  std::vector<DiagRow> rows;
  for (const auto& row : *listed) {
    const std::string name = "registry:" + row.id;
    const auto& pid = row.registration.pid;
    // Removal goes by id and pid together, so a row without a pid can be neither tested for life
    // nor removed here.
    if (!pid) {
      rows.push_back(warn(name, "row without a valid pid; left alone"));
      continue;
    }
    if (common::types::is_process_alive(*pid)) continue;
    rows.push_back(warn(name, fmt::format("pid {} is dead (run --fix to remove)", *pid)));
    if (!fix) continue;
    if (auto st = common::registry::unregister_owned(row.id, *pid, kivery); st.ok()) {
      rows.push_back(pass(name, fmt::format("removed dead row (pid {})", *pid)));
    } else {
      rows.push_back(warn(name, "remove failed: " + st.error()));
    }
  }
  // No row was added, so each listed entry had a live pid. A registry file without entries ends
  // here too, as "0 row(s), all live".
  if (rows.empty()) {
    rows.push_back(pass("registry", fmt::format("{} row(s), all live", listed->size())));
  }
  return rows;
}

// Gives the last part of a worktree's row. Dirty with a count of 3 reads "dirty (3 modified)",
// LocalOnly with 2 reads "2 local", and Unknown passes on the detail that came with the state.
std::string state_text(const WorktreeState& state) {
  switch (state.kind) {
    case WorktreeState::Kind::Clean:
      return "clean";
    case WorktreeState::Kind::Dirty:
      return fmt::format("dirty ({} modified)", state.count);
    case WorktreeState::Kind::LocalOnly:
      return fmt::format("{} local", state.count);
    case WorktreeState::Kind::Unknown:
      return state.detail;
  }
  return {};
}

// Clean and LocalOnly both pass through the default, and so would a kind added later unless it
// gets its own case. Unknown is the one state that makes the exit status fail.
DiagStatus state_status(const WorktreeState& state) {
  switch (state.kind) {
    case WorktreeState::Kind::Dirty:
      return DiagStatus::Warn;
    case WorktreeState::Kind::Unknown:
      return DiagStatus::Fail;
    default:
      return DiagStatus::Pass;
  }
}

// A project worktree called x becomes "tracked:project:x". Any scope other than Project reads as
// "agent", which is why check_tracked_layout deals with Bare before calling this.
std::string worktree_row_name(WorktreeScope scope, const std::string& name) {
  return fmt::format("tracked:{}:{}", scope == WorktreeScope::Project ? "project" : "agent", name);
}

// Translates the scope of the status report into the one mend_worktree takes. Here too, whatever
// is not Project counts as Agent.
common::git::TrailerScope trailer_scope(WorktreeScope scope) {
  return scope == WorktreeScope::Project ? common::git::TrailerScope::Project
                                         : common::git::TrailerScope::Agent;
}

/// One Fail row when git's list of worktrees could not be read; then, for
/// each worktree that is not whole, a Fail row, or under --fix its repair's
/// one row instead (a repaired worktree is no failure of this run).
std::vector<DiagRow> broken_worktree_rows(const common::tracked::DoctorStatus& status, bool fix) {
  std::vector<DiagRow> rows;
  // A failed listing does not end the function: whatever broken worktrees the status still holds
  // are reported or repaired below.
  if (status.list_error) {
    rows.push_back(fail(
        "tracked", "git worktree list failed: " + *status.list_error + " (worktrees not checked)"));
  }
  for (const auto& wt : status.broken) {
    const std::string name = worktree_row_name(wt.scope, wt.name);
    if (!fix) {
      rows.push_back(fail(name, fmt::format("{} \u2192 {} \u2192 {} (run --fix to repair)", wt.name,
                                            wt.branch, wt.problem)));
      continue;
    }
    // Made whole (or, without its folder, its entry unlocked and pruned),
    // under the store lock.
    auto mended = common::tracked::mend_worktree(trailer_scope(wt.scope), wt.name);
    // Both outcomes repeat the original problem, because under --fix this row is the only one that
    // tells what was wrong.
    if (mended) {
      rows.push_back(pass(name, fmt::format("{} \u2192 {} \u2192 {} \u2192 repaired", wt.name,
                                            wt.branch, wt.problem)));
    } else {
      rows.push_back(
          fail(name, fmt::format("{} \u2192 {} \u2192 {} \u2192 repair failed: {}", wt.name,
                                 wt.branch, wt.problem, mended.error().message())));
    }
  }
  return rows;
}

/// A Fail row for each leftover of a repair that never finished (files a
/// repair moved aside and did not put back); under --fix the worktree they
/// belong to is made whole and they are put back, and the row says whether
/// they were. A leftover whose worktree its name does not tell stays a
/// failure to settle by hand.
std::vector<DiagRow> left_aside_rows(bool fix) {
  std::vector<DiagRow> rows;
  for (const auto& left : common::tracked::files_left_aside()) {
    const std::string where = left.aside.string();
    // Without an owner there is no worktree to mend, so this stays a Fail even under --fix.
    if (!left.owner) {
      rows.push_back(fail("tracked", fmt::format("{} holds files a repair moved aside and never "
                                                 "put back, of a folder its name does not tell; "
                                                 "put them back by hand",
                                                 where)));
      continue;
    }
    const auto& [scope, owner] = *left.owner;
    const std::string name = worktree_row_name(
        scope == common::git::TrailerScope::Project ? WorktreeScope::Project : WorktreeScope::Agent,
        owner);
    if (!fix) {
      rows.push_back(fail(name, fmt::format("{} holds files of its folder that a repair moved "
                                            "aside and never put back (run --fix to put them "
                                            "back)",
                                            where)));
      continue;
    }
    // The list was made before this loop began, and mending a worktree for one leftover may
    // already have put back another of the same owner. If the path is gone by now, an empty
    // success stands in for a second repair.
    auto mended = exists_no_follow(left.aside) ? common::tracked::mend_worktree(scope, owner)
                                               : common::tracked::TrackedResult<void>{};
    // A successful mend is not enough: the leftover must also be gone from its place aside. If it
    // is still there, the row fails with "some could not be moved".
    if (mended && !exists_no_follow(left.aside)) {
      rows.push_back(
          pass(name, fmt::format("put back the files a repair had left aside at {}", where)));
    } else {
      rows.push_back(fail(
          name,
          fmt::format("the files left aside at {} are not all back: {}", where,
                      mended ? std::string("some could not be moved") : mended.error().message())));
    }
  }
  return rows;
}

/// Runs `check`; a fatal stop inside it (a home directory that cannot be
/// made) becomes a Fail row under `name` instead of ending the report.
std::vector<DiagRow> guarded(const std::string& name,
                             const std::function<std::vector<DiagRow>()>& check) {
  try {
    return check();
  } catch (const common::FatalError& e) {
    // Rows the check had gathered before the stop are lost and this one replaces them, though
    // repairs it had already made stay made.
    return {fail(name, e.what())};
  }
}

}  // namespace

std::string_view to_text(DiagStatus status) {
  switch (status) {
    case DiagStatus::Pass:
      return "Pass";
    case DiagStatus::Warn:
      return "Warn";
    case DiagStatus::Fail:
      return "Fail";
  }
  return {};
}

// Works from one status taken at the start, so the rows of whole worktrees describe the store
// before any repair of this run. Missing git and a store not yet created each end the check with a
// single row.
std::vector<DiagRow> check_tracked_layout(bool fix) {
  const common::tracked::DoctorStatus status = common::tracked::doctor_status();
  if (status.git_missing) {
    return {fail("tracked",
                 "git missing -- tracked-dir not versioned (commune/signoff still functional)")};
  }
  if (!status.seed_initialized) {
    return {pass("tracked", "not yet initialized (will auto-init on first commune/signoff)")};
  }
  const fs::path seed = common::kivery::seed_path();
  std::vector<DiagRow> rows;
  for (const auto& wt : status.worktrees) {
    // The bare entry stands for the seed itself, which has no branch or state worth a row, so it
    // gets the seed's path instead.
    if (wt.scope == WorktreeScope::Bare) {
      rows.push_back(pass("tracked", "seed initialized at " + seed.string()));
      continue;
    }
    rows.push_back(
        {worktree_row_name(wt.scope, wt.name), state_status(wt.state),
         fmt::format("{} \u2192 {} \u2192 {}", wt.name, wt.branch, state_text(wt.state))});
  }
  // Broken worktrees come first because left_aside_rows lists the leftovers afresh, after these
  // repairs have run.
  for (auto& row : broken_worktree_rows(status, fix)) rows.push_back(std::move(row));
  for (auto& row : left_aside_rows(fix)) rows.push_back(std::move(row));
  for (const auto& orphan : status.orphans) {
    rows.push_back(
        warn("tracked",
             fmt::format("orphan worktree at seed/worktrees/{} (run --fix to prune)", orphan)));
  }
  // One prune covers all orphans, so there is one outcome row however many were listed. The number
  // in it is that of the orphans found at the start.
  if (fix && !status.orphans.empty()) {
    const std::size_t listed = status.orphans.size();
    // Under the store lock, so it never races a worktree add.
    if (const common::Status pruned = common::tracked::prune_stale_entries(); pruned.ok()) {
      rows.push_back(pass("tracked", fmt::format("pruned {} orphan worktree(s)", listed)));
    } else {
      rows.push_back(warn("tracked", "prune failed: " + pruned.error()));
    }
  }
  return rows;
}

std::vector<DiagRow> run_checks(bool fix) {
  std::vector<DiagRow> rows = guarded("home", check_home);
  // Before the others, and even when the home fails: a full disk is the
  // cause of many of their failures.
  const bool home_failed = exit_status(rows) != 0;
  try {
    rows.push_back(check_disk_room(common::kivery::nuq_home()));
  } catch (const common::FatalError&) {
    // A home kiv refuses to use has its row already.
  }
  // The home's result was taken before the disk row was added, so a full disk, though a Fail
  // itself, does not keep the checks below from running.
  if (home_failed) return rows;
  // The order here is the order of the report and of the repairs. The names serve guarded, which
  // puts them on the Fail row of a check that stops fatally; rows a check returns carry their own
  // names.
  for (const auto& [name, check] :
       std::initializer_list<std::pair<const char*, std::function<std::vector<DiagRow>()>>>{
           {"owners", [fix] { return check_owners(fix); }},
           {"stores", [fix] { return check_store_integrity(fix); }},
           {"perches", [fix] { return check_perches(fix); }},
           {"perches", check_spool_only_perches},
           {"registry", [fix] { return check_registry(fix); }},
           {"tracked", [fix] { return check_tracked_layout(fix); }}}) {
    for (auto& row : guarded(name, check)) rows.push_back(std::move(row));
  }
  return rows;
}

// Keeps each row on one line whatever a file name or error text holds: a detail of "a", a line
// feed and "b" prints as "a b".
std::string render_row(const DiagRow& row) {
  std::string line =
      common::utf8::to_lossy(fmt::format("[{}] {}: {}", to_text(row.status), row.name, row.detail));
  for (char& c : line) {
    // The cast matters where char is signed: bytes from 0x80 up would be negative there, fall
    // below 0x20 and be blanked, which would destroy the arrows and other non-ASCII text.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  return line;
}

std::string render_summary(const std::vector<DiagRow>& rows) {
  std::size_t counts[3] = {0, 0, 0};
  // The status value is the index, so the counters rely on the order Pass, Warn, Fail in
  // DiagStatus. Two passes and one failure give "2 pass, 0 warn, 1 fail".
  for (const auto& row : rows) ++counts[static_cast<int>(row.status)];
  return fmt::format("{} pass, {} warn, {} fail", counts[0], counts[1], counts[2]);
}

// Also used by run_checks on the home row alone, to decide whether the other checks run.
int exit_status(const std::vector<DiagRow>& rows) {
  for (const auto& row : rows) {
    if (row.status == DiagStatus::Fail) return 1;
  }
  return 0;
}

int run_doctor(const cli::Commands::Doctor& args) {
  // All checks and repairs are finished before anything is printed, so the report comes out in one
  // piece.
  const std::vector<DiagRow> rows = run_checks(args.fix);
  std::string out;
  for (const auto& row : rows) out += render_row(row) + "\n";
  out += render_summary(rows) + "\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  return exit_status(rows);
}

}  // namespace kiv::doctor
