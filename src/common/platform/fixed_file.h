// A small file of fixed size, rewritten in place: for a state that must
// still be written when the disk is full. The file's blocks are taken once,
// when it is made; each later write covers the same bytes and adds none, so
// a full disk or no free inode does not refuse it (a copy-on-write file
// system still may: a reader then sees the last text that went in).
//
// A write in place is not atomic: a reader racing it may see a mix of the
// old and the new text. Callers keep texts that a reader can tell whole
// (one JSON document, padded with spaces) and treat anything else as
// unknown.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>

#include "common/core/result.h"

namespace common::fixed_file {

/// Makes `path` (mode 0600, never through a link) a file of exactly `size`
/// bytes: `text` followed by spaces. Fails when `text` is longer.
Status create(const std::filesystem::path& path, std::string_view text, std::size_t size);

/// Writes `text` followed by spaces over the whole of the existing file at
/// `path`, in place, never through a link; its size does not change. Fails
/// when `text` is longer than the file.
Status overwrite(const std::filesystem::path& path, std::string_view text);

}  // namespace common::fixed_file
