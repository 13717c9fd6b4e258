// The perch listings: `list` (online, all or offline perches, optionally only
// those that worked on the current repository) and `list-working` (the
// working perches that are online). Both print one aligned table on standard
// output, sorted by id, or one line saying that nothing matched.
//
// Each listing reads the perch directories afresh; perches that come or go
// while it runs may or may not show.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "common/home/perch.h"

namespace kiv::perch_list {

/// One perch as a table shows it; every cell is plain text.
struct PerchRow {
  std::string id;
  std::string state;   ///< the record's kind ("listener", "working", ...)
  std::string online;  ///< "yes" or "no"
  std::string pid;     ///< the process id, or the record's text ("BUSY")
  std::string age;     ///< time since the perch was set up ("5m ago"), or "-"
  std::string cwd;     ///< the session's directory, or "-"
};

/// A perch directory that the listings cannot describe from its record.
struct UnlistedPerch {
  enum class Kind {
    Unreadable,  ///< its info.json exists but cannot be read
    SpoolOnly,   ///< messages were spooled for it, but no perch was set up
  };
  std::string id;
  Kind kind = Kind::Unreadable;
};

/// The ids of the directories under the kivery that are named by a valid
/// agent id (links and other entries passed over), in directory order.
std::vector<std::string> perch_directory_ids();

/// Every perch directory (named by a valid agent id, not a link) without a
/// readable record that holds a record file or a spool, in directory order.
std::vector<UnlistedPerch> unlisted_perches();

/// The row of one perch: `online` as its caller judged it, its age at `now`
/// (Unix seconds) from the record's start time.
PerchRow describe_perch(const common::kivery::PerchEntry& entry, bool online, std::int64_t now);

/// The header line and one line per row, columns padded to their widest
/// cell and separated by two blanks; the last column is not padded.
std::string render_table(const std::vector<PerchRow>& rows);

/// The same layout for any columns: `header` and each row have one cell
/// per column (a row with fewer cells is padded with empty ones).
std::string render_table(const std::vector<std::string>& header,
                         const std::vector<std::vector<std::string>>& rows);

/// True when the perch is a working perch: its record's kind is `working`,
/// or its id is a worker id (ends in "-w" and digits).
bool is_working_perch(const std::string& id, const std::string& state);

/// The `list` command. With --all or --offline it also shows the perches
/// that unlisted_perches finds (state "unreadable" or "spool-only", online
/// "?"), and says on standard error how to repair an unreadable record.
/// Returns the process exit status (0).
int run_list(const cli::Commands::List& args);

/// The `list-working` command: online working perches; with SELF_ID only
/// those of that agent (its worker ids "<SELF_ID>-w<digits>", or records
/// whose `parent_id` is SELF_ID). Returns the process exit status (1 for a
/// malformed SELF_ID).
int run_list_working(const cli::Commands::ListWorking& args);

}  // namespace kiv::perch_list
