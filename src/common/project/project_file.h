// What kiv reads from a project folder (the drops an agent leaves in
// `<project>/.claude`, the project's agent-id list) is trusted as the
// user's own, like a file of the home: it may become an agent's memory or
// steer which agent a session takes. A project folder, though, may be
// shared with other users or made under a loose umask, and what someone
// else can write there is theirs, not the user's. So such a file is taken
// only when both hold:
//   - its folder is a directory of this user, not a symbolic link, in which
//     no one else can create, rename or remove entries;
//   - the file is a regular file of this user, not a symbolic link, that no
//     one else can write.
// Anything else is left alone, as it is (nothing is tightened: the project
// is the user's to arrange), and said once per process on standard error.
//
// A project folder is opened once and judged on its descriptor; every later
// look, claim, read and removal goes through that descriptor
// (folder_handle.h), so no folder swapped for a link after the check is
// acted on.
//
// Every reader of a project file asks here, so the drop road of the psyche
// wrapper, the context download and the agent-id list refuse the same
// files. Stateless but for the memory of what was already said.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/platform/folder_handle.h"
#include "common/platform/regular_file.h"

namespace common::project_file {

/// Empty when the project folder `dir` may hold files kiv takes as the
/// user's: nothing is there, or a directory of this user that is no
/// symbolic link and that no one else can write in. Otherwise why not, such
/// as "other users can write in it".
std::string folder_refusal(const std::filesystem::path& dir);

/// folder_refusal of a folder already open, judged on its descriptor: what
/// is judged is what later calls through it act on.
std::string folder_refusal(const folder_handle::Folder& folder);

/// Empty when the entry at `path`, seen without following a link there, may
/// be taken as the user's: nothing is there, or a regular file of this user
/// that no one else can write. Otherwise why not.
std::string file_refusal(const std::filesystem::path& path);

/// file_refusal of the entry `name` of an open folder.
std::string file_refusal(const folder_handle::Folder& folder, std::string_view name);

/// file_refusal for a file already opened and read (read_no_follow), judged
/// on what that open file showed, so nothing swapped in after a look passes.
std::string file_refusal(const regular_file::RegularFile& file);

/// Writes "kiv: leaving <path> alone: <why>" on standard error, the path
/// made absolute; once per process for each path and reason.
void say_left_alone(const std::filesystem::path& path, std::string_view why);

}  // namespace common::project_file
