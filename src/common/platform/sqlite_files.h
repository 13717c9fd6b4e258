// How SQLite opens the files of the spools and the registry on this system.
//
// Those files hold other sessions' messages and addresses, so they must be
// private regular files of ours. They cannot be checked or created by an
// open of our own beside SQLite's: on POSIX, closing any descriptor of a
// file drops every lock the process holds on it, those of a live SQLite
// connection included. SQLite would go on believing it holds its shared
// lock, and the next client that closes the file in the ordinary way would
// take itself for the last one, checkpoint, and delete the write-ahead log
// under our feet (messages lost, the file damaged). So the check runs
// inside SQLite's own open, on the descriptor SQLite keeps: every file the
// library opens is opened without following a symbolic link as its last
// component, a file it creates gets no permission for others, a regular
// file of another user is refused, and group and other permissions are
// taken off a regular file of ours.
//
// SQLite reports a refused file only as "unable to open database file",
// without saying which of the three files it was or why. The guarded open
// therefore notes its last refusal (per thread), and the error texts of a
// connection name it.
//
// SQLite reports a failed write as "database or disk is full", "disk I/O
// error" or, when it could not create the log's index on a full disk,
// "attempt to write a readonly database": none names the file, and the last
// does not even name the cause. The system call that failed, with its file
// and errno, reaches only SQLite's error log; the guarded layer keeps the
// last such failure (per thread), so that an error can say which file the
// disk refused and why.
//
// A read-write open the disk refuses (a full disk, an I/O error) is not
// followed by SQLite's read-only stand-in: every file is opened to be
// written, and a read-only index is shared by all of the process's
// connections to its database for as long as one stays open. The open
// fails instead, naming the file and the cause, and the next one tries
// afresh.
//
// SQLite reads and writes the log's index through a shared mapping of the
// "-shm" file. A write through a mapping to a block the file system has not
// allocated yet (a hole) needs a free block at that moment, and on a full
// disk the kernel answers it with SIGBUS, which ends the process with no
// word said. SQLite grows the index leaving such holes wherever the file
// system's blocks are smaller than a memory page. So every writable shared
// mapping SQLite makes has its blocks allocated first, on SQLite's own
// descriptor; when the disk refuses them the mapping fails, and the
// statement with it, naming the index and the cause (ENOSPC).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace common::sqlite_files {

/// The guarded open, when it closes a file of a database that others could
/// open (group or other permission), leaves an empty mark beside the
/// database, "<database>.was-open" (mode 0600; one for the database, its log
/// and its index alike): closing keeps out new opens only, and a descriptor
/// opened before still reaches the file until `kiv doctor --fix` gives the
/// database a new file and removes the mark. A failure to leave the mark is
/// not the open's failure.
inline constexpr std::string_view WAS_OPEN_SUFFIX = ".was-open";

/// The mark of the database that `file` (the database, or its "-wal",
/// "-shm" or "-journal") belongs to.
std::filesystem::path was_open_mark(const std::filesystem::path& file);

/// Installs the guarded open and mapping into SQLite's default file layer, once per
/// process, and sets the library up for short-lived processes. Call it
/// before the first connection is opened; later calls do nothing.
void prepare_library();

/// `error` after the last file the guarded open refused in this thread, if
/// it refused one since the last call: "refusing <path>: <why>; <error>",
/// the why being a symbolic link or another user's file with its owner's
/// uid. The note is cleared; with an empty `error`, it is only cleared.
std::string with_refusal(std::string error);

/// A system call of SQLite's file layer that failed: the file (empty when
/// SQLite did not name one) and the errno.
struct OsFailure {
  std::string path;
  int err = 0;
};

/// The last failed system call SQLite logged in this thread since the last
/// call, if any; the note is cleared.
std::optional<OsFailure> take_os_failure();

/// `path` with the folders above its file resolved, when one of them is
/// a symbolic link: SQLite's link-free open refuses a link anywhere in the
/// path it is given, and a home may well lie under a linked folder
/// (/home -> /data/home). The file itself is never resolved. Nothing when
/// no folder of the path is a link or it cannot be resolved.
std::optional<std::string> resolved_folders(const std::string& path);

}  // namespace common::sqlite_files
