// Perches as a whole: whether one is online, the list of all of them, the
// small marker files in a perch directory, the one writer of perch records,
// and taking a perch (or the process that serves it) down.
//
// A perch is the directory kivery/<id>, the mailbox of one agent id. Many
// processes create, read and remove its files at once; records and the
// commune cursor are replaced whole by an atomic rename, so a reader sees the
// old or the new text, and markers only count by their presence. None of
// these operations report failures other than through their results, except
// generate_session_id on a clock before 1970.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/core/result.h"
#include "common/home/types.h"

namespace common::kivery {

namespace fs = std::filesystem;

/// One perch found by enumerate_perches: the directory name and its record.
struct PerchEntry {
  std::string name;
  types::InfoJson info;
};

/// True when the perch has its "ready" file and a readable record whose
/// `pid` is a live process, or is a text such as "BUSY" while the Claude
/// process the record names as `parent_pid` runs (with the start the record
/// keeps); a text pid without a `parent_pid` counts as up.
bool is_perch_online(std::string_view id);

/// Which perch directories scan_kivery answers. Every scan lists the
/// kivery once, in directory order, and keeps only directories (a link to
/// one counts unless `no_links`); the tests on a name come first, then the
/// "ready" file, then the record, so a filter never costs a read it can
/// spare.
struct PerchFilter {
  /// Names that are valid UTF-8 only.
  bool text_names = false;
  /// Names that pass id_validate::validate_agent_id only: for a name that
  /// becomes a path or a word of a command.
  bool valid_ids = false;
  /// Without worker perches (is_worker_perch).
  bool no_workers = false;
  /// Without links to directories.
  bool no_links = false;
  /// Only perches that are up: their "ready" file is a regular file of ours.
  bool up = false;
  /// Without background perches (types::is_background_perch).
  bool sessions_only = false;
  /// Also directories whose record file exists (not followed through a
  /// link) but does not read or parse; their `record` is empty.
  bool unreadable = false;
};

/// One directory a scan kept: its name and, unless it was kept as
/// unreadable, its record.
struct ScannedPerch {
  std::string name;
  std::optional<types::InfoJson> record;
};

/// What one listing of the kivery found.
struct KiveryScan {
  std::vector<ScannedPerch> perches;
  /// Every entry was listed (no error cut the listing short).
  bool whole = true;
  /// Directories listed, kept or not.
  std::size_t dirs = 0;
};

/// The one scan of the kivery: every perch directory that `filter` keeps,
/// in directory order; nothing when the kivery cannot be listed (`error`
/// then gets why). Entries that cannot be read are skipped silently (or
/// kept as unreadable).
std::optional<KiveryScan> scan_kivery(const PerchFilter& filter, std::error_code* error = nullptr);

/// Every directory under kivery that holds a readable record, online or not,
/// in directory order, by a name that is valid UTF-8. Entries that cannot be
/// read are skipped silently.
std::vector<PerchEntry> enumerate_perches();

/// True when `id` ends in "-w" and one or more ASCII digits, with something
/// before the "-w" (foo-w1, bar-w42).
bool is_worker_perch(std::string_view id);

/// The idle hook's sentinel in the psyche's perch directory: the Self has
/// gone idle, and the psyche's wrapper may fire an echo commune.
inline constexpr std::string_view MORE_DONE_FILE_NAME = ".more-done";

/// kivery/<self_id>-psyche/.more-done; creates only the kivery.
fs::path more_done_sentinel_path(std::string_view self_id);

/// Writes `epoch` in decimal to the perch's ".last-commune-epoch", replacing
/// it whole. Does nothing when the perch directory does not exist or is not
/// a private directory of ours; errors are swallowed.
void write_last_commune_epoch(std::string_view id, std::uint64_t epoch);

/// write_last_commune_epoch() with now_epoch_secs().
void bump_last_commune_epoch(std::string_view id);

/// The perch's commune cursor: the Unix seconds of ".last-commune-epoch"
/// (white space around the digits allowed); 0 when missing or not a
/// decimal number.
std::int64_t read_last_commune_epoch(std::string_view id);

/// write_last_commune_epoch() of `epoch` only when it is later than the
/// cursor: the cursor never moves back.
void advance_last_commune_epoch(std::string_view id, std::int64_t epoch);

/// The current Unix time in whole seconds; 0 when the clock is before 1970.
std::uint64_t now_epoch_secs();

/// The marker that the perch's spool may hold something undelivered; the
/// spool keeps it (common/messaging/spool.h).
inline constexpr std::string_view HAS_MESSAGES_FILE_NAME = ".has-messages";

/// Creates (or empties) the perch's ".has-messages" marker (mode 0600,
/// never through a link); errors are swallowed and the perch directory is
/// not created.
void touch_has_messages(std::string_view id);

/// Nanoseconds since the Unix epoch, "-", and the calling process's id.
/// Unique in practice; not a Claude session id. Stops the process with
/// FatalError ("System clock before UNIX epoch: ...") on a clock before 1970.
std::string generate_session_id();

/// `path` as text (invalid UTF-8 replaced) with every "\" turned into "/" and
/// a leading extended-length prefix "//?/" removed. Nothing else changes.
std::string to_forward_slash(const fs::path& path);

/// The record of perch `id`, or nothing when it is missing, unreadable, or
/// names another perch.
std::optional<types::InfoJson> read_info(std::string_view id);

/// Creates the perch directory `dir` (mode 0700) when missing, and refuses
/// one that is a symbolic link, not a directory or another user's; the
/// error is one line naming the path.
Status ensure_perch_dir(const fs::path& dir);

/// Writes the record of perch `id` in its compact form, replacing
/// "info.json" whole; creates the perch directory when missing
/// (ensure_perch_dir). Refuses an id that is not one plain directory name.
Status write_info(std::string_view id, const types::InfoJson& info);

/// Creates (or empties) the perch's "ready" file, the mark that the perch is
/// up: mode 0600, never through a link, in a perch directory that
/// ensure_perch_dir accepts (and creates).
Status write_ready_file(std::string_view id);

/// The directory of the hook lookups' session cache inside the kivery.
inline constexpr std::string_view SESSION_CACHE_DIR_NAME = ".session-cache";

/// The file in the session cache directory whose text changes whenever a
/// perch comes up or goes down or a record's session, parent, state or id is
/// rewritten; a cache entry made under one text is void under any other.
fs::path perch_changes_file();

/// Gives the change file `file` a text no change file ever had before (the
/// writer's pid, the clock in nanoseconds and a count), when its directory
/// exists: without that directory there is no cache entry to void. A cache
/// entry keeps the text it read before the lookup behind it, and is void
/// under any other. Failures pass in silence.
void renew_change_file(const fs::path& file);

/// True when `text`, as read from a change file, can key a cache entry:
/// present, not empty, and one line (an entry's text is its first line).
bool is_usable_change_text(const std::optional<std::string>& text);

/// Gives perch_changes_file a text it never had before, when the session
/// cache directory exists (without it there is no entry to void). Every
/// writer that creates or removes a "ready" file, replaces a record or its
/// `session_id`, or removes a perch directory calls it after the change;
/// failures pass in silence.
void note_perch_change();

/// Replaces the record file `record` (a perch's "info.json") whole with
/// `text` through a temporary sibling and a rename, then calls
/// note_perch_change, whether or not the write succeeded. A perch directory
/// that check_private_dir refuses (a link, another user's) is not written.
/// Every rewrite of a record goes through here: even one that means to
/// change nothing a lookup reads (the pid, the project history) replaces the
/// whole file, and so may put back a session written since it was read.
Status replace_record_text(const fs::path& record, std::string_view text);

/// Removes the perch directory `dir` and everything in it, then calls
/// note_perch_change; failures pass in silence.
void remove_perch_dir(const fs::path& dir);

/// Ends process `pid` at once (only that process). Every failure passes in
/// silence; 0, ids above INT_MAX and the calling process are never touched.
void kill_pid(std::uint32_t pid);

/// The same as kill_pid, for a child process of ours.
void kill_child_pid(std::uint32_t pid);

/// Takes a perch down while keeping its directory, record and spool: removes
/// "ready", "poison", ".idle-ready" and every "*.msg" file in
/// "inbox" (when it is a folder, not a link), each step ignoring its own
/// failure. `id` is not used.
void soft_stop_perch(const fs::path& perch_dir, std::string_view id);

}  // namespace common::kivery
