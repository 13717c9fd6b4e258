// File operations that must neither follow a symbolic link planted in the
// path's last component nor replace a file that already exists: used where
// files are moved between folders that other processes (or agents) can
// write, such as the tracked store's import of legacy files.
//
// Errors carry the system's description of the error (os_error::describe_errno).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/core/result.h"

namespace common::file_ops {

/// The error text when a path names something other than a regular file.
inline constexpr std::string_view NOT_REGULAR = "not a regular file";

/// The bytes of the regular file `path`, opened without following a
/// symbolic link; a link, a directory or another kind of entry is an error.
Result<std::string> read_regular_no_follow(const std::filesystem::path& path);

/// Renames `from` to `to` only when nothing exists at `to`; an existing
/// target gives the error of EEXIST and leaves both untouched.
Status rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

/// True when an error of rename_no_replace or create_new_file says the
/// target exists.
bool is_exists_error(const std::string& error);

/// Creates `path` (mode 0600, never through a link) with `bytes`; the error
/// of EEXIST when anything exists there already. A failed write removes the
/// partial file.
Status create_new_file(const std::filesystem::path& path, std::string_view bytes);

/// Appends `bytes` to the existing regular file `path`, not through a link.
Status append_to_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace common::file_ops
