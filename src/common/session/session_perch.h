// Which perch is this session's: the lookups hook handlers and commands run
// to find the perch a Claude Code session owns, and the session entries and
// parent list they keep in the session cache (common/session/session_cache.h, which
// states the forms of those files and the one rule they are kept under).
//
// The lookups see only perches that are up (their "ready" file exists), whose
// record reads, and that belong to a user's session: background perches
// (types::is_background_perch) are never answered. A perch is answered by
// the `kiv_id` inside its record. Lookups answer nothing instead of failing.
//
// The cache is a fast path only: every lookup answers the same with or
// without it. A lookup with a live entry reads two small files and, for a
// perch, that perch's record, for none, the kivery directory's status,
// however many perches the kivery holds. An entry is written only when
// exactly one up perch holds the session, or when none does and the
// kivery's time is settled; an entry that says no perch holds it and none
// belongs to the Claude process above also names that process, and serves
// only a caller with the same one above it.
//
// Concurrency: no locks. Records are rewritten by other processes while a
// lookup reads them; a record that cannot be read at that moment is skipped.
// patch_session_id may race with another writer of the same record (the last
// rename wins).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/home/perch.h"
#include "common/home/types.h"
#include "common/session/session_cache.h"

namespace common::session_perch {

/// The name of the session cache directory inside the kivery.
inline constexpr std::string_view SESSION_CACHE_DIR_NAME = session_cache::DIR_NAME;

/// One up perch that belongs to a user's session: the id inside its record
/// (not necessarily its directory name) and the record.
struct SelfPerch {
  std::string id;
  types::InfoJson record;
};

/// One hook's scan of the kivery, handed to each lookup it runs: lookups
/// given the same KeptScan share one listing as long as the stamp it was
/// made under holds (the change file's text and the kivery's settled time;
/// a listing under a time not settled is not kept), and the parent list is
/// written only when the KeptScan ends, if the change file still holds the
/// text it was scanned under (a lookup that adopts a perch renews it). For
/// a hook that runs several lookups in a moment; a lookup given none lists
/// the kivery itself.
class KeptScan {
 public:
  /// For every parent pid named by an up record of a session, the
  /// directory of the first such perch in listing order.
  using ParentList = std::vector<std::pair<std::uint32_t, std::string>>;

  /// A listing and the stamp read before it (with a settled time).
  struct Listing {
    session_cache::Stamp stamp;
    std::vector<kivery::ScannedPerch> perches;
  };

  /// A parent list waiting for the end, and the stamp it was scanned under.
  struct PendingParents {
    session_cache::Stamp stamp;
    ParentList parents;
  };

  // Written by the lookups of this module only.
  std::optional<Listing> listing;
  std::optional<PendingParents> pending_parents;
  /// The kivery's time as a lookup given this KeptScan last read it. A
  /// later step of the same hook (the resume step) may check against it
  /// instead of reading it again: the hook's steps run in one moment, an
  /// answer checked against it holds as of that reading, and one kept
  /// under it is void the sooner.
  std::optional<std::int64_t> kivery_time_read;

  KeptScan() = default;
  /// Writes the parent list waiting, when it still holds.
  ~KeptScan();
  KeptScan(const KeptScan&) = delete;
  KeptScan& operator=(const KeptScan&) = delete;
};

/// Every perch directory that holds "ready" and a readable record whose state
/// is not a background perch's, in directory order; nothing when the kivery
/// cannot be listed.
std::optional<std::vector<SelfPerch>> list_self_perches();

/// The first perch, in directory order, whose record's `parent_pid` is the
/// Claude process above this one (types::get_parent_pid()); nothing when
/// there is none or either side cannot be read.
std::optional<std::string> find_perch_by_parent_pid(KeptScan* kept = nullptr);

/// The perch whose record holds `session_id` (the first in directory order
/// when several do); failing that, find_perch_by_parent_pid(), whose record
/// then gets `session_id` (patch_session_id) so the next lookup finds it
/// directly. Consults the session cache first when `session_id` is well
/// formed (session_id::is_valid_session_id); a malformed one is still looked
/// up, without the cache.
std::optional<std::string> find_perch_by_session(std::string_view session_id,
                                                 KeptScan* kept = nullptr);

/// The perch whose record holds `session_id`, as find_perch_by_session
/// finds it, but without the fallback: nothing when no record holds it, and
/// no record is ever written. For lookups that must not move a session.
std::optional<std::string> find_perch_holding_session(std::string_view session_id,
                                                      KeptScan* kept = nullptr);

/// Rewrites `session_id` in the record of perch `perch_id`, keeping every
/// other field. Best effort: an invalid perch id, a missing or unreadable
/// record and a failed write are ignored. What `kept` holds is void after.
void patch_session_id(std::string_view perch_id, std::string_view session_id,
                      KeptScan* kept = nullptr);

/// kivery/.session-cache; creates the kivery when missing, not this
/// directory.
std::filesystem::path session_cache_dir();

/// Removes the session cache directory and everything in it; a missing
/// directory and every failure pass in silence.
void clear_session_cache();

}  // namespace common::session_perch
