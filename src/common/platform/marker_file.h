// Marker files: empty files whose existence (and creation time) is their
// whole message, such as the psyche's ".more-done" and the home's
// "primer-shown". Creating one must never reach through a link someone
// planted at its name, nor create directories on the way.
//
// Shared files: a marker may be written by several short-lived processes at
// once. empty_marker_in creates or truncates in place, so the file keeps its
// identity (and its creation time) however often it is written; concurrent
// writers all leave the same empty file. create_marker_exclusive relies on
// the file system's exclusive create, so among racing processes exactly one
// learns that it created the file.
#pragma once

#include <filesystem>
#include <string_view>

#include "common/core/result.h"

namespace common::marker_file {

/// Creates `name` (a single path component) empty with mode 0600 inside the
/// existing directory `dir`, or truncates it to zero bytes when it exists.
/// Fails, touching nothing, when `dir` is missing or is itself a link, when
/// `name` is a link, or when `name` is not a regular file that can be opened
/// for writing at once (a FIFO without a reader fails instead of waiting).
/// A file system that cannot hold a new file (no inode, no space, an I/O
/// error) gives an error of kind Storage.
Status empty_marker_in(const std::filesystem::path& dir, std::string_view name);

/// Creates the empty file `path` (mode 0600) only when nothing, not even a
/// dangling link, exists at that name. True when this call created it, false
/// when something was already there; an error for every other failure.
Result<bool> create_marker_exclusive(const std::filesystem::path& path);

}  // namespace common::marker_file
