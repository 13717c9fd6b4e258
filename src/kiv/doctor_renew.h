// Renewing a file that others could open: closing it to them (mode 0600)
// keeps out a new open, but not a descriptor one of them opened while it
// was open. Through that descriptor they would go on reading what kiv
// writes into the file in place (a spool's new messages) and writing into
// it (a row the user's poll would show as from anyone). A renewed file is
// a new inode with the old content at the same name: what is written after
// goes into the new one, which no descriptor of theirs reaches.
//
// Plain files are copied (private_fs::renew_file). The spools and the
// registry are SQLite databases that the user's own kiv processes open for
// every operation, and a process of the user that still has the old file
// open would go on writing into it, where no one reads again. So a
// database is renewed only:
//   - when no process of the user holds it, its write-ahead log or its
//     index open (open_holders), else it is left as it is and the doctor
//     says which processes to stop;
//   - under SQLite's exclusive lock, taken in exclusive locking mode: no
//     connection of any process can read or write it meanwhile. A
//     connection that is merely open keeps that lock from us too; when
//     none of the user's processes holds the file, such a connection is
//     someone else's, opened while the file was open to them, and the file
//     is renewed without the lock (the user's processes looked for once
//     more just before the copy takes the name): left to them, it would
//     stay theirs to read;
//   - from a copy that SQLite itself makes (VACUUM INTO), after the log is
//     copied back into the file, so nothing committed is left behind, and
//     with the log and index removed before the copy takes the name (old
//     frames replayed onto the copy would damage it);
//   - and the lock is held after the rename until no process of the user
//     holds the old file: one that opened it in between waits on that lock
//     and gives up with its busy error (nothing written, the caller told),
//     never writing where no one reads.
// A second guard: SQLite refuses to write through a connection whose file
// was renamed over (SQLITE_READONLY_DBMOVED), said as an error naming the
// file.
#pragma once

#include <filesystem>
#include <string>

#include "kiv/doctor.h"

namespace kiv::doctor {

/// True for the main file of one of kiv's SQLite databases: a perch's spool
/// ("spool.db") or the registry (".registry").
bool is_database_file(const std::filesystem::path& path);

/// The database `path` belongs to when it is the write-ahead log ("-wal")
/// or the index ("-shm") of one; empty otherwise.
std::filesystem::path database_of_companion(const std::filesystem::path& path);

/// What became of a renewal.
struct RenewOutcome {
  bool renewed = false;
  /// Why not, or nothing: "held open by kiv (pid 12); stop it ...".
  std::string why_not;
  /// Not renewed because it is damaged: the integrity check names it and
  /// its fix moves it aside, which gives a new file as well.
  bool damaged = false;
};

/// Renews the database at `path` as above; a missing file is renewed
/// trivially (nothing to do).
RenewOutcome renew_database(const std::filesystem::path& path);

}  // namespace kiv::doctor
