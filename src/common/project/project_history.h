// The repositories a perch's agent has worked in: the `project_history` list
// of the perch's info.json, and the names of the repository around the
// current directory, so that listings can show only the perches that worked
// on this project.
//
// A repository name is the last component of its root directory or the last
// part of its origin URL without ".git"; names compare exactly, case included.
//
// Concurrency: merging is a read-modify-write of info.json without a lock; a
// change another process writes between the read and the write of one merge
// is lost. The write itself is atomic (readers see the old or the new record).
// Questions read the file afresh on every call.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace common::kivery {

/// Appends to the perch's `project_history` every name it does not hold yet,
/// in the given order, keeping every other key of the record and the key
/// order. Writes nothing when nothing is new; every failure passes in silence.
void append_project_history(std::string_view id, const std::vector<std::string>& names);

/// True when the perch's `project_history` holds exactly `name`; false when
/// the record is missing, unreadable or has no such array.
bool perch_has_repo_history(std::string_view id, std::string_view name);

/// True when the perch's history holds any of `names`; false for no names.
bool perch_has_any_repo_history(std::string_view id, const std::vector<std::string>& names);

/// The names of the current repository: its root folder's name, then its
/// origin's name when that differs. Outside any repository, the current
/// directory's own name (git is not run then). Empty when the current
/// directory cannot be determined or has no name that is valid text.
std::vector<std::string> derive_current_repo_names();

/// The name of the nearest directory, from `dir` upwards, that holds an entry
/// ".git" (a directory, or a file as in a linked worktree); nothing when none
/// does or its name is not valid text.
std::optional<std::string> git_root_basename(const std::filesystem::path& dir);

/// The name in the URL of the origin remote of the repository at `dir`, as
/// `git -C <dir> remote get-url origin` tells it, asked through
/// git::run_git_in (no GIT_* variable, RUN_GIT_IN_LIMIT); nothing when git
/// cannot run, fails, outlives its limit, or prints something that is not
/// valid UTF-8.
std::optional<std::string> git_remote_basename(const std::filesystem::path& dir);

/// The repository name in a remote URL (SSH "host:org/repo.git" form or a URL
/// form): the part after the last "/" and then after the last ":", with one
/// trailing ".git" removed; nothing when that leaves nothing.
std::optional<std::string> parse_remote_basename(std::string_view url);

}  // namespace common::kivery
