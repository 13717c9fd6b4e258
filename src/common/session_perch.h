// Which perch is this session's: the lookups hook handlers and commands run
// to find the perch a Claude Code session owns, and the session cache that
// keeps their answers.
//
// The lookups see only perches that are up (their "ready" file exists), whose
// record reads, and that belong to a user's session: psyche, spine and touch
// perches are never answered. A perch is answered by the `kiv_id` inside its
// record. Lookups answer nothing instead of failing.
//
// The session cache ("kivery/.session-cache", one file per session id naming
// the perch last found for it, or that none was) is a fast path only: every
// lookup answers the same with or without it. An entry holds the text of the
// kivery's change file (kivery::perch_changes_file) as it was before the
// scan behind the entry; every writer that creates or removes a "ready"
// file, replaces a record or its session, or removes a perch directory gives
// that file a new text (kivery::note_perch_change), which voids every entry.
// Builds older than that file, still run by sessions started before an
// update, set perches up without renewing it: an entry naming a perch is
// checked against that perch's record anyway, and one that says no perch
// holds the session also keeps the kivery directory's modification time,
// which every new perch directory moves, and is void under any other. (Such
// a build setting up again a perch whose directory exists moves only that
// directory's time: nothing of constant cost sees it.) So a lookup with a
// live entry reads two small files and, for a perch, that perch's record,
// for none, the kivery directory's status, however many perches the kivery
// holds. An entry is written only when exactly one up perch holds the
// session, or when none does and the kivery's time is old enough that no
// later change can share it; an entry that says no perch holds it and none
// belongs to the Claude process above also names that process, and serves
// only a caller with the same one above it.
//
// Concurrency: no locks. Records are rewritten by other processes while a
// lookup reads them; a record that cannot be read at that moment is skipped.
// patch_session_id may race with another writer of the same record (the last
// rename wins). Cache entries are written by rename, so a reader sees a whole
// entry or none.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/perch.h"
#include "common/types.h"

namespace common::session_perch {

/// The name of the session cache directory inside the kivery.
inline constexpr std::string_view SESSION_CACHE_DIR_NAME = kivery::SESSION_CACHE_DIR_NAME;

/// One up perch that belongs to a user's session: the id inside its record
/// (not necessarily its directory name) and the record.
struct SelfPerch {
  std::string id;
  types::InfoJson record;
};

/// Every perch directory that holds "ready" and a readable record whose state
/// is not psyche, spine or touch, in directory order; nothing when the kivery
/// cannot be listed.
std::optional<std::vector<SelfPerch>> list_self_perches();

/// The first perch, in directory order, whose record's `parent_pid` is the
/// Claude process above this one (types::get_parent_pid()); nothing when
/// there is none or either side cannot be read.
std::optional<std::string> find_perch_by_parent_pid();

/// The perch whose record holds `session_id` (the first in directory order
/// when several do); failing that, find_perch_by_parent_pid(), whose record
/// then gets `session_id` (patch_session_id) so the next lookup finds it
/// directly. Consults the session cache first when `session_id` is well
/// formed (session_id::is_valid_session_id); a malformed one is still looked
/// up, without the cache.
std::optional<std::string> find_perch_by_session(std::string_view session_id);

/// The perch whose record holds `session_id`, as find_perch_by_session
/// finds it, but without the fallback: nothing when no record holds it, and
/// no record is ever written. For lookups that must not move a session.
std::optional<std::string> find_perch_holding_session(std::string_view session_id);

/// Rewrites `session_id` in the record of perch `perch_id`, keeping every
/// other field. Best effort: an invalid perch id, a missing or unreadable
/// record and a failed write are ignored.
void patch_session_id(std::string_view perch_id, std::string_view session_id);

/// While one lives, lookups share one scan of the kivery as long as the
/// change file keeps the text it had before that scan and the kivery its
/// modification time, and the parent list
/// is written only when the last scope ends, if that text is still current
/// (a lookup that adopts a perch renews it). For a hook that runs several
/// lookups in a moment; scopes may nest.
class ScanOnce {
 public:
  ScanOnce();
  ~ScanOnce();
  ScanOnce(const ScanOnce&) = delete;
  ScanOnce& operator=(const ScanOnce&) = delete;
};

/// kivery/.session-cache; creates the kivery when missing, not this
/// directory.
std::filesystem::path session_cache_dir();

/// The text of the kivery's change file (kivery::perch_changes_file), to be
/// read before a scan whose result is kept under it: a change made after
/// it gives the file a new text and so voids what the scan keeps. Made
/// (with the cache directory) when missing; nothing when it cannot be read.
std::optional<std::string> change_token_before_scan();

/// The change file's text as it is now, to check a kept result against;
/// nothing when there is none.
std::optional<std::string> current_change_token();

/// Removes the session cache directory and everything in it; a missing
/// directory and every failure pass in silence.
void clear_session_cache();

}  // namespace common::session_perch
