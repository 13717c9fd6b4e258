// Appending to a private log file: each call opens the file, adds its bytes
// with a single write and closes it again, so no descriptor stays open
// between lines and a line is in the file when the call returns.
//
// Several processes may append to one file (a wrapper and its successor for
// a moment): the file is opened in append mode, so every write lands whole
// at the end. The file is created readable by its owner only, and a symbolic
// link in its place is refused, so nothing written can be redirected
// elsewhere. A private log also lives in a directory no one else can write:
// a directory planted by another user (or one they could plant files in)
// would let them read or forge what is logged.
#pragma once

#include <filesystem>
#include <string_view>

#include "common/core/result.h"

namespace common::append_file {

/// Appends `bytes` to the file at `path` in one write, creating the file
/// (mode 0600) when missing; creates no directory. The directory holding the
/// file must be ours and writable by no one else, and an existing file must
/// be a regular file of ours (it loses any group or other permission bits);
/// otherwise nothing is written. Fails with the system's description when
/// the file cannot be opened (a symbolic link included), is refused, or the
/// write is short.
Status append_private(const std::filesystem::path& path, std::string_view bytes);

/// Appends `lines` to a file the user keeps (Claude Code's session
/// environment file) so that they begin on a line of their own: when the
/// file is not empty and does not end in a line feed, one is written first,
/// in the same write. A missing file is created with mode 0600, never
/// through a link; an existing one may be reached through links and must
/// be a regular file, whose mode is left as it is. Fails with the cause
/// alone (the system's description, "not a regular file", or a short write
/// with its byte counts), for the caller to put beside the file's name; a
/// short write leaves what it wrote.
Status append_lines(const std::filesystem::path& path, std::string_view lines);

}  // namespace common::append_file
