// The `doctor` command: a health report of the installation as result rows,
// each passing, warning or failing, and with `--fix` the repairs that are
// safe to make unattended.
//
// Checks, in this order:
// - "home": the home and the kivery exist, are ours and writable (Fail when
//   not; the other checks then do not run but "disk").
// - "disk": free space and inodes of the home's file system (doctor_disk.h):
//   Warn when low, Fail when none is left.
// - "spool:<id>", "registry", "stores": the quick integrity check of every
//   perch's spool and of the registry (doctor_files.h): a damaged file is a
//   Fail; `--fix` moves it aside and starts an empty one.
// - "perch:<id>": a perch record that cannot be read (Warn, naming the file
//   and how to write a fresh one); a spool without a perch record (Warn:
//   messages wait for an id nobody set up, perhaps a typo); a stale perch,
//   whose `ready` file is there while its numeric pid is dead and no live
//   `parent_pid` stands behind it (Warn; `--fix` takes it down softly). A
//   psyche, Spine or Touch perch is reported but never taken down: its
//   record's pid is only a passing inner poll's, and removing its `ready`
//   would end a running wrapper. "perches" sums up when nothing is wrong.
// - "registry:<id>": a registry row whose process is dead (Warn; `--fix`
//   deletes it by id and pid together, so a listener registered meanwhile
//   keeps its row). "registry" sums up when nothing is wrong.
// - "tracked", "tracked:<kind>:<name>": the tracked store as
//   check_tracked_layout reports it: a row per whole worktree, a Fail row
//   for each worktree that is not whole (an add that never finished, a
//   HEAD that does not parse, a folder whose worktree entry is gone or an
//   entry whose folder is gone while it stays locked) and for a git query
//   that failed; `--fix` repairs each under the store lock.
// A dirty agent worktree is normal (its sessions.log stays uncommitted
// between seals) and only warns; the exit status fails on Fail rows alone.
//
// The doctor signals no process and reads perch directories only under
// names that are valid agent ids.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cli/commands.h"

namespace kiv::doctor {

enum class DiagStatus { Pass, Warn, Fail };

/// "Pass", "Warn" or "Fail".
std::string_view to_text(DiagStatus status);

struct DiagRow {
  std::string name;
  DiagStatus status = DiagStatus::Pass;
  std::string detail;
  bool operator==(const DiagRow&) const = default;
};

/// The rows of the tracked store: the single Fail row when git is missing,
/// the single Pass row of a store not created yet, else one row per whole
/// worktree (Fail when git could not tell its state), one Fail row per
/// worktree that is not whole, one Warn row per orphan and, with `fix`, the
/// outcome of each repair and, with orphans, of `git worktree prune
/// --expire=now` under the store lock. Never fails.
std::vector<DiagRow> check_tracked_layout(bool fix);

/// Every check in order (see above).
std::vector<DiagRow> run_checks(bool fix);

/// One line of the report, without its line feed: "[Pass] name: detail".
/// Line ends and other control characters of a row print as blanks.
std::string render_row(const DiagRow& row);

/// The closing line: "<p> pass, <w> warn, <f> fail".
std::string render_summary(const std::vector<DiagRow>& rows);

/// 0 when no row fails, else 1.
int exit_status(const std::vector<DiagRow>& rows);

/// The `doctor` command: prints each row and the closing line on standard
/// output; answers exit_status.
int run_doctor(const cli::Commands::Doctor& args);

}  // namespace kiv::doctor
