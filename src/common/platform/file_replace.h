// Replacing files that other programs own or run: Claude Code's session
// environment file and settings.json, and the executable and hook
// registrations of an installed plugin version. A replacement is written
// whole into a temporary sibling unique to this writer (its name ends in
// ".tmp"), flushed to disk, given the mode of what it replaces and renamed
// over it, so a reader (or a process starting the executable) sees the old
// file or the new one, never half of either; a running executable is
// replaced, not overwritten (the system refuses to write into it).
//
// Files that are copied from another plugin version are only taken from a
// descriptor opened without following a link at its name and checked as
// opened: what is checked is exactly what is copied, even when the name is
// swapped meanwhile. Trusted means: of the expected kind, owned by the
// calling user or by root, and writable by no one else.
//
// Concurrency: no locks. Two writers of one file each rename a whole file of
// their own; the last rename stands.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "common/core/result.h"

namespace common::file_replace {

namespace fs = std::filesystem;

/// What a trusted entry must be.
enum class Kind { Directory, RegularFile, Executable };

/// An open descriptor that passed the checks of its Kind; closed on
/// destruction.
class Trusted {
 public:
  Trusted() = default;
  Trusted(int fd, unsigned mode) : fd_(fd), mode_(mode) {}
  ~Trusted();
  Trusted(Trusted&& other) noexcept;
  Trusted& operator=(Trusted&& other) noexcept;
  Trusted(const Trusted&) = delete;
  Trusted& operator=(const Trusted&) = delete;

  int fd() const { return fd_; }
  /// The permission bits (0777) the entry had when it was checked.
  unsigned mode() const { return mode_; }

 private:
  int fd_ = -1;
  unsigned mode_ = 0;
};

/// Opens `path` without following a link at its last component and checks
/// the descriptor. Nothing when nothing is there; an error when something is
/// there that is not trusted (a link included) or cannot be opened.
Result<std::optional<Trusted>> open_trusted(const fs::path& path, Kind kind);

/// open_trusted for the entry `name` (one path component) inside the
/// already trusted directory `dir`, so a link swapped in above cannot
/// redirect it.
Result<std::optional<Trusted>> open_trusted_at(const Trusted& dir, std::string_view name,
                                               Kind kind);

/// True when anything, even a dangling link, is at `name` inside `dir`.
bool entry_exists_at(const Trusted& dir, std::string_view name);

/// Copies the bytes behind `from` into a unique ".tmp" sibling of `target`
/// with `from`'s permission bits, flushes it and renames it over `target`.
/// On failure `target` is untouched and the sibling removed.
Status copy_replace(const Trusted& from, const fs::path& target);

/// Replaces the content of the existing file `path` with `text`, keeping
/// its permission bits. A link at `path` stays a link: its final target is
/// replaced. `before_rename`, when given, runs after the new content is on
/// disk; when it fails, nothing is replaced and its error is answered.
Status replace_contents(const fs::path& path, std::string_view text,
                        const std::function<Status()>& before_rename = {});

}  // namespace common::file_replace
