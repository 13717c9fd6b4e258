// Appending to a private log file: each call opens the file, adds its bytes
// with a single write and closes it again, so no descriptor stays open
// between lines and a line is in the file when the call returns.
//
// Several processes may append to one file (a wrapper and its successor for
// a moment): the file is opened in append mode, so every write lands whole
// at the end. The file is created readable by its owner only, and a symbolic
// link in its place is refused, so nothing written can be redirected
// elsewhere.
#pragma once

#include <filesystem>
#include <string_view>

#include "common/result.h"

namespace common::append_file {

/// Appends `bytes` to the file at `path` in one write, creating the file
/// (mode 0600) when missing; creates no directory. Fails with the system's
/// description when the file cannot be opened (a symbolic link included)
/// or the write is short.
Status append_private(const std::filesystem::path& path, std::string_view bytes);

}  // namespace common::append_file
