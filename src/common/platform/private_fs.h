// The file operations behind everything the system keeps under its home:
// directories are created with mode 0700 and files with mode 0600, so other
// users see nothing, and no file is ever opened through a symbolic link.
//
// The home may be reached by other local users (a shared /tmp, a root
// session whose NUQ_HOME points into a user's tree). A directory planted by
// someone else, or a link in place of a file, could otherwise make a kiv
// process write or truncate a file of the link's choosing with its own
// rights. So writers refuse a directory that is a symbolic link or belongs to
// another user, and every open refuses a symbolic link as its last component
// (O_NOFOLLOW) and anything but a regular file.
//
// A directory of ours that others can write in is as open to planting as
// one of theirs, so the checks also take group and other write permission
// off our directories (or refuse them when that cannot be done).
//
// These are plain system calls: no locks, no state. What the caller does
// between a check and an open is protected by the checked directories
// themselves: once the home, the kivery and a perch directory are ours and
// private, no one else can swap what lies in them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "common/core/result.h"

namespace common::private_fs {

/// What lies at a path, seen without following a symbolic link there.
struct PathInfo {
  bool exists = false;
  bool is_symlink = false;
  bool is_directory = false;
  bool is_regular = false;
  /// The owner's user id; meaningful when `exists`.
  std::uint32_t owner = 0;
  /// The permission bits with set-id and sticky bits (07777).
  std::uint32_t mode = 0;
};

/// lstat of `path` (a trailing "/" is ignored, so a link is seen as a link).
/// Nothing there is `exists == false`; any other failure is an error value.
Result<PathInfo> inspect(const std::filesystem::path& path);

/// True when a regular file of this user stands at `path` (a link there is
/// not followed): a marker another user planted does not count.
bool is_own_regular_file(const std::filesystem::path& path);

/// The user id that owns what this process creates.
std::uint32_t current_uid();

/// Empty when the open file `fd` is a regular file of this user; otherwise
/// why it may not be used as one of ours: "it is not a regular file", "it is
/// owned by another user (uid 1001)", or the error of the look itself.
/// Checked on the descriptor, so nothing can be swapped in after the check.
/// With `closed_to_others`, a file others have any permission on is refused
/// too: "other users could open it (mode 0644)".
std::string open_file_refusal(int fd, bool closed_to_others = false);

/// Empty when `info` describes something this process may use as one of its
/// private directories: not a symbolic link and owned by this user (and a
/// directory, when `need_directory`); otherwise the reason, such as "it is a
/// symbolic link" or "it is owned by another user (uid 1001)".
std::string refusal_reason(const PathInfo& info, bool need_directory);

/// True when users other than the owner may create, rename or remove
/// entries in the directory `info` describes (its group or other write bit
/// is set).
bool others_can_write(const PathInfo& info);

/// True when users other than the owner have any permission on the entry
/// `info` describes (any group or other bit).
bool open_to_others(const PathInfo& info);

/// Empty when no one but its owner can write in the directory at `dir`
/// (described by `info`, a directory of ours), once a directory open to
/// others in any way has been closed to them (mode 0700 with its owner's
/// bits kept); otherwise why it cannot be used: "other users can write in
/// it; fix: chmod 700 <dir>". A directory others can only read or enter and
/// that cannot be closed is used as it is. A sticky directory (one made to
/// be shared, such as /tmp) is never changed. Anything but a directory is
/// left alone.
std::string tighten_or_refuse(const std::filesystem::path& dir, const PathInfo& info);

/// Takes every group and other permission off the entry at `path`, which
/// is anything but a directory, through a descriptor of the very entry
/// looked at. Refused, and left as it is: a symbolic link, a directory,
/// another user's entry, and a file with more than one hard link, whose
/// other names may lie anywhere (outside the home too) and would change
/// with it. Empty when done (or nothing was to do), else why not.
std::string close_file_to_others(const std::filesystem::path& path);

/// What renew_file did.
enum class Renewal {
  Renewed,  ///< the name now reaches a new file with the old content
  Replaced, ///< a writer replaced the file meanwhile: it is new already
};

/// Gives the file of ours at `path` a new inode: its content is copied into
/// a fresh sibling (mode 0600), flushed, and put in its place, so that a
/// descriptor someone opened on the old file while it was open to them
/// reaches nothing written after. Refused like close_file_to_others (a
/// link, a directory, another user's file, a file with other names), and
/// anything but a regular file. Sure of what it puts back: the names are
/// exchanged and the old file looked at; when a writer of kiv's replaced
/// it meanwhile, its file is put back and the answer is Replaced. The
/// error is the reason it was not done; the file is then as it was.
Result<Renewal> renew_file(const std::filesystem::path& path);

/// Puts the file `from` in place of `to` (both in one folder) and flushes
/// the folder: a plain rename(2). The error names the cause.
Status replace_entry(const std::filesystem::path& from, const std::filesystem::path& to);

/// Removes the file `path`; one already gone counts as removed.
Status remove_file(const std::filesystem::path& path);

/// Creates `dir` and each missing parent with mode 0700 (whatever the
/// umask). An entry that already exists is left as it is; a directory that
/// another process creates at the same moment is no error.
std::error_code create_private_dirs(const std::filesystem::path& dir);

/// Makes sure `dir` is a private directory of ours: creates it (and its
/// missing parents) with mode 0700 when nothing is there, refuses a
/// symbolic link, a non-directory or another user's directory, and keeps
/// other users from writing in it (tighten_or_refuse). The error is one line
/// naming the path: "refusing <what> <dir>: <reason>" or "cannot create
/// <what> <dir>: <system error>".
Status ensure_private_dir(const std::filesystem::path& dir, std::string_view what);

/// The same checks (and tightening) without creating anything; a missing
/// `dir` is an error.
Status check_private_dir(const std::filesystem::path& dir, std::string_view what);

/// Success when this process may create and remove entries in the
/// directory `dir` (write and search permission); else the system's reason,
/// naming `what` and the path. Changes nothing.
Status check_writable_dir(const std::filesystem::path& dir, std::string_view what);

/// Replaces the content of the file at `path` with `text`, creating it with
/// mode 0600 when missing. Refuses a symbolic link and anything but a
/// regular file of ours, before anything is truncated.
Status write_private_file(const std::filesystem::path& path, std::string_view text);

/// Writes `text` into a new file at `path` (mode 0600); fails when anything
/// already exists there, a symbolic link included. The error carries the
/// system's error code so a caller can tell "already there" apart.
std::error_code write_new_private_file(const std::filesystem::path& path, std::string_view text);

/// The whole content of the regular file at `path`. A symbolic link as the
/// last component, a directory, a pipe or a device is refused.
Result<std::string> read_regular_file(const std::filesystem::path& path);

/// read_regular_file, but only a file of this user: one another user
/// planted is refused like a missing one, and group and other write
/// permission are taken off ours before it is read (refused when that
/// fails). Checked on the descriptor the read holds. For files another
/// program writes under the user's umask (git's, in the tracked store).
Result<std::string> read_own_file(const std::filesystem::path& path);

/// read_own_file for a file kiv always writes with mode 0600 (its records,
/// an alarm list): one of ours that others could write is refused, not
/// closed, since what they wrote may be in it already ("other users could
/// write it (mode 0664)").
Result<std::string> read_unshared_file(const std::filesystem::path& path);

/// read_regular_file, but a symbolic link as the last component is followed:
/// for files the user keeps outside the home (Claude Code's settings, the
/// session's environment file, the plugin's changelog), which may well be links.
Result<std::string> read_regular_file_through_links(const std::filesystem::path& path);

/// Asks the operating system to flush the file at `path` to stable storage.
Status sync_file(const std::filesystem::path& path);

}  // namespace common::private_fs
