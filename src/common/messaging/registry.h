// The address registry: where each listening perch can be reached. One
// SQLite database, "<kivery>/.registry", shared by every process on the
// machine; one row per perch whose listener is up (id, loopback address,
// owning pid, registration time, and the owner's start time).
//
// A pid names a process only while it runs: once the listener dies the
// system may hand its id to any process, another user's included. So a row
// also keeps when its owner started (`pid_start`, clock ticks since boot),
// and a sender counts the row's pid only for the process that shows that
// same start. Rows written by builds that kept no start have none there.
//
// Each operation opens its own connection (WAL journal, 5000 ms busy
// timeout) and closes it before returning, so no lock is held between calls.
// The file records its schema version (REGISTRY_SCHEMA_VERSION in
// `user_version`); an open that finds it skips the journal and table set-up,
// and one that does not (a new file, or one written before the version was
// kept) sets both up and records the version. `lookup`, the read every
// sender makes, opens the file read-only instead and sets nothing up: a file
// that is missing or not set up yet has no row to give.
// A listener writes its row when it binds and deletes it (by id and its own
// pid) when it ends; senders delete rows whose process has died.
//
// The address cache ("<kivery>/.address-cache", one file per perch id) spares
// a sender the start of SQLite, the larger part of its registry read. It is
// a fast path only: lookup_for_sender answers exactly what `lookup` would.
// Every write of the registry gives the cache's change file
// (registry_changes_file) a new text after it commits (note_registry_change);
// an entry holds the text read before the lookup behind it, so a write that
// lands after that read voids it. A writer that dies between its commit and
// the new text leaves entries that name the row it replaced until the next
// write; the sender's checks after the read (owner alive, the listener's
// answer, the spool when the connect fails) stand as they do for a read that
// came just before the commit.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/result.h"
#include "common/messaging/sqlite_db.h"

namespace common::registry {

/// The table statement, exactly as stored in the database.
inline constexpr const char* CREATE_AGENTS_TABLE =
    "CREATE TABLE IF NOT EXISTS agents (\n"
    "            id TEXT PRIMARY KEY,\n"
    "            address TEXT NOT NULL,\n"
    "            pid INTEGER NOT NULL,\n"
    "            started TEXT NOT NULL\n"
    "        )";

/// The column that keeps the owner's start time, added to tables made by
/// CREATE_AGENTS_TABLE. It may be NULL: builds that do not know the column
/// still write rows (naming their columns), and those rows get NULL there.
inline constexpr const char* ADD_PID_START_COLUMN =
    "ALTER TABLE agents ADD COLUMN pid_start INTEGER";

/// The schema version this build writes and reads: 1 was the table alone, 2
/// adds `pid_start`. Builds of version 1 set a file up only below their
/// version, so they use a file of version 2 as it is.
inline constexpr std::int64_t REGISTRY_SCHEMA_VERSION = 2;

/// Opens (creating when missing) the registry in `kivery_dir`.
Result<sqlite::Database> open_registry(const std::filesystem::path& kivery_dir);

/// Records `address` ("127.0.0.1:<port>") for `id`, owned by the calling
/// process, replacing any earlier row of that id.
Status register_address(std::string_view id, std::string_view address,
                        const std::filesystem::path& kivery_dir);

/// The registered address of `id`; nothing on a missing row or any error.
std::optional<std::string> lookup_address(std::string_view id,
                                          const std::filesystem::path& kivery_dir);

/// The registered pid of `id`; nothing on a missing row, a value outside the
/// unsigned 32-bit range, or any error.
std::optional<std::uint32_t> lookup_pid(std::string_view id,
                                        const std::filesystem::path& kivery_dir);

/// One registry row as a sender reads it.
struct Registration {
  std::string address;
  /// Nothing when the stored value is not an unsigned 32-bit number.
  std::optional<std::uint32_t> pid;
  /// The registration time as stored.
  std::string started;
  /// When the owner started (clock ticks since boot, as
  /// process::start_time_of reads it); nothing for a row of a build that
  /// did not keep it.
  std::optional<std::uint64_t> pid_start;
};

/// Address and pid of `id` in one read-only read (the file is neither created
/// nor upgraded); nothing on a missing row or file, or any error.
std::optional<Registration> lookup(std::string_view id, const std::filesystem::path& kivery_dir);

/// The registry's file name in the kivery (no perch id starts with a dot).
inline constexpr std::string_view REGISTRY_FILE = ".registry";

/// The directory of the senders' address cache inside the kivery (no perch
/// id starts with a dot).
inline constexpr std::string_view ADDRESS_CACHE_DIR_NAME = ".address-cache";

/// The file in the address cache directory whose text changes after every
/// write of the registry in `kivery_dir`.
std::filesystem::path registry_changes_file(const std::filesystem::path& kivery_dir);

/// Gives registry_changes_file a text it never had before (when the address
/// cache directory exists). Every write of the registry calls it after the
/// write, whether or not it succeeded.
void note_registry_change(const std::filesystem::path& kivery_dir);

/// `lookup` for a sender: the cached row of `id` while no write of the
/// registry has come since it was read, else `lookup` itself, whose row is
/// then cached (with the change file's text as read before it). A missing,
/// damaged or void entry, or an id that is not well-formed, is read from the
/// registry.
std::optional<Registration> lookup_for_sender(std::string_view id,
                                              const std::filesystem::path& kivery_dir);

/// One row of the registry with its id.
struct RegistryRow {
  std::string id;
  Registration registration;
};

/// Every row, ordered by id; an error when the registry cannot be read.
Result<std::vector<RegistryRow>> list_all(const std::filesystem::path& kivery_dir);

/// Puts back a row read earlier with `lookup`, as it was, unless `id` has a
/// row again by now (a later registration wins). A row without a pid is not
/// put back.
Status restore(std::string_view id, const Registration& row,
               const std::filesystem::path& kivery_dir);

/// Deletes the row of `id` whatever its pid. A missing row is success.
Status unregister(std::string_view id, const std::filesystem::path& kivery_dir);

/// Deletes the row of `id` only while it still names `pid`, so the end of
/// one listener never removes a later listener's registration.
Status unregister_owned(std::string_view id, std::uint32_t pid,
                        const std::filesystem::path& kivery_dir);

/// Deletes the row of `id` only while it is still `row` (same pid and owner
/// start): a stale row goes, a registration made since stays.
Status unregister_row(std::string_view id, const Registration& row,
                      const std::filesystem::path& kivery_dir);

}  // namespace common::registry
