// The session cache: the directory "kivery/.session-cache", the fast path of
// the hooks' perch lookups and of the session start's resume step. Each of
// its files keeps what a scan of the kivery answered, so that a hook, which
// runs on every tool call, need not list every perch. Any file of it may be
// lost or cleared at any time: a reader that finds none scans, and every
// answer is the same with the cache or without it. The directory is made
// private by the first writer; one that is another user's, or cannot be
// closed to others, is not used at all (its files could be anyone's).
//
// The files
// ---------
//   file          form (each line ends in a line feed     writer / reader
//                 unless said otherwise)
//   .changes      one line without a line feed:           every writer of a perch that
//                 "PID-NANOS-COUNT", a text no change     can move an answer (below), and
//                 file ever had before                    the first scan that finds it
//                 (kivery::perch_changes_file)            missing / every reader below
//   <session id>  "TOKEN", then "holder DIR" (the one     session lookups
//                 up perch whose record holds the         (session_perch), one file per
//                 session) or "none CLAUDE TIME" (no up   session id
//                 perch holds it; CLAUDE: what else the
//                 answer rests on, see session_perch.cpp)
//   .parents      "TOKEN[ TIME]", then "PID DIR" per      parent lookups (session_perch)
//                 parent pid that up records name
//   .resume       "TOKEN TIME", then "PARENT KIND PID     the session start's resume
//                 DIR" per perch that may be resumed      step (kiv/resume)
//
// TOKEN is the text of ".changes" and TIME the kivery directory's
// modification time in nanoseconds since the epoch, both read before the
// scan whose answer the file keeps (a Stamp). No session id starts with a
// dot, so the other files never meet an entry.
//
// The rule, and why it keeps the cache true
// -----------------------------------------
// A kept answer is believed only while the stamp it was kept under holds:
// - The change file still holds TOKEN. Every writer that creates or removes
//   a "ready" file, replaces a record (or its session), or removes a perch
//   directory gives that file a new text once its change is made
//   (kivery::note_perch_change, called by every writer of common/home/perch.h):
//   any change of this build voids every file kept before it.
// - An answer that says some perch is not there (a "none" entry, a pid the
//   parent list does not name, the resume list, a scan kept in memory) also
//   needs the kivery's time to be TIME still. Builds older than the change
//   file, still run by sessions started before an update, set perches up
//   without renewing it; but making a perch directory moves the kivery's
//   time, whoever makes it. A time too recent to be sure of (a change in
//   the same tick of the file system's clock could share it) is not
//   settled, and no such answer is kept under it: its file has no TIME or
//   is not written.
// - An answer that names a perch (a "holder" entry, a pid the parent list
//   names) is checked against that perch's record as well, which the older
//   build's writes do reach; the resume list carries each perch's pid and
//   parent, checked against the running processes when it is read.
// One hook's later step may check against the kivery's time as an earlier
// lookup of the same hook read it (session_perch::KeptScan): its answer
// then holds as of that reading, and one kept under it is void the sooner.
// What no check of constant cost sees: an older build setting up again a
// perch whose directory already exists moves only that directory's time.
// Such a perch is seen once any change of this build renews the text.
//
// Earlier builds kept ".resume" under TOKEN alone: such a list is void
// here, and one kept here is void to them (they compare the whole first
// line), so in a home shared with them each start may scan and write it
// again, and none trusts a list the other kept.
//
// Concurrency: no locks. Every file is written whole by a rename, so a
// reader sees a whole file or none. Writers race freely: each wrote under
// the stamp it read before its own scan, so whichever rename wins is true
// under its stamp. A file in a form this build does not read (another
// build's, a cut one) is void.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/home/perch.h"

namespace common::session_cache {

/// The name of the cache directory inside the kivery.
inline constexpr std::string_view DIR_NAME = kivery::SESSION_CACHE_DIR_NAME;

/// The parent lookups' list, and the resume step's.
inline constexpr std::string_view PARENTS_FILE_NAME = ".parents";
inline constexpr std::string_view RESUME_FILE_NAME = ".resume";

/// What a kept answer rests on, read before the scan behind it: the change
/// file's text, then the kivery's modification time when it was settled.
struct Stamp {
  std::string token;
  std::optional<std::int64_t> kivery_time;
};

/// kivery/.session-cache; creates the kivery when missing, not this
/// directory.
std::filesystem::path cache_dir();

/// The cache directory, made private when missing; false when it is another
/// user's or cannot be closed to others (the cache then goes unused).
bool cache_dir_usable();

/// Removes the cache directory and everything in it; a missing directory
/// and every failure pass in silence.
void clear();

/// The change file's text as it is now; nothing when there is none.
std::optional<std::string> current_token();

/// The change file's text, to be read before a scan whose answer is kept
/// under it; made (with the cache directory) when missing. Nothing when it
/// cannot be read.
std::optional<std::string> token_before_scan();

/// True when `text`, as read from a change file, can key a kept answer:
/// present, not empty, one line.
bool is_usable_token(const std::optional<std::string>& text);

/// The modification time of the kivery directory `kivery` in nanoseconds
/// since the epoch; nothing when it cannot be read.
std::optional<std::int64_t> kivery_time(const std::filesystem::path& kivery);

/// `time` when it is old enough that no change still to come can carry the
/// same time; nothing otherwise.
std::optional<std::int64_t> settled(const std::optional<std::int64_t>& time);

/// The stamp of a scan about to begin: `token_read` when it is a usable
/// text just read, else token_before_scan(); then the kivery's time, kept
/// when settled. Nothing when there is no usable text.
/// `time_read` gets the kivery's time as read, settled or not.
std::optional<Stamp> stamp_before_scan(std::optional<std::string> token_read = std::nullopt,
                                       std::optional<std::int64_t>* time_read = nullptr);

/// The rule for an answer that names perches (each then checked against
/// its record): the change file still holds `token`.
bool names_hold(std::string_view token);

/// The second half of the rule for an answer that says some perch is not
/// there: `kept` has a settled time that the kivery directory `kivery`
/// still has. Asked after names_hold(kept.token). `time_read` gets the
/// kivery's time when it was read.
bool time_holds(const Stamp& kept, const std::filesystem::path& kivery,
                std::optional<std::int64_t>* time_read = nullptr);

/// "TOKEN" or "TOKEN TIME": the first line of a list file.
std::string head_line(const Stamp& stamp);

/// The stamp of a first line as head_line writes it; nothing when it is
/// not one.
std::optional<Stamp> parse_head(std::string_view line);

/// The number that is all of `text`.
std::optional<std::int64_t> whole_number(std::string_view text);

/// The text of the cache file `name`; nothing when it cannot be read.
std::optional<std::string> read_file(std::string_view name);

/// Replaces the cache file `name` whole with `text`, when the cache
/// directory is usable; failures pass in silence.
void write_file(std::string_view name, std::string_view text);

/// Removes the cache file `name`; failures pass in silence.
void remove_file(std::string_view name);

}  // namespace common::session_cache
