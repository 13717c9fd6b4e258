// The doctor's checks of the files that perches and senders share: each
// perch's spool and the registry (SQLite files), and perch directories whose
// record the other checks cannot read.
//
// Integrity: every existing "<kivery>/<id>/spool.db" and "<kivery>/.registry"
// gets SQLite's quick check. A damaged file is a Fail row that names it and
// says what `--fix` does: move it aside, with its write-ahead log and
// shared-memory files, as "<name>.corrupt-<time>" (UTC, such as
// 20261215T074225Z; "-wal" and "-shm" appended to that name for the other
// two), then start an empty one. The moved file keeps what it held (a spool's
// undelivered messages) for whoever wants to look at it. A file that cannot
// be checked at all (no access, a lock held past the busy timeout) is a
// Warn row and is never moved.
//
// Concurrency: a sender or poll may open the file while it is moved. The
// log and shared-memory files are moved first, so no process can pair the
// old log with the new file; one that still holds the old file open writes
// into the moved one.
#pragma once

#include <string>
#include <vector>

#include "kiv/doctor.h"

namespace kiv::doctor {

/// Rows "spool:<id>" and "registry" for each damaged or uncheckable file,
/// with `fix` the outcome of moving a damaged one aside; one Pass row
/// "stores" when all are intact.
std::vector<DiagRow> check_store_integrity(bool fix);

/// One Warn row "perch:<id>" for each directory that holds a spool but no
/// perch record: messages wait for an id that nobody has set up (perhaps
/// mistyped). Nothing is changed, with or without `--fix`.
std::vector<DiagRow> check_spool_only_perches();

/// The detail of a perch whose record cannot be read: the file and how to
/// write a fresh one.
std::string unreadable_record_detail(const std::string& id);

}  // namespace kiv::doctor
