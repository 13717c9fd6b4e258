// A live agent's rolling context: `live_context.md` in the agent's worktree
// of the tracked store (<tracked>/agents/<id>), beside its `memformat.xml`.
// A save writes the file whole: a front-matter block with the provenance
// stamp of the saving process, the trimmed summary and one line feed. An
// amendment after a signoff appends a dated section with its own block. Each
// write is followed by one commit on the agent's branch when git works;
// without git the file is still written and the process warns once.
//
// Only the head block is ever read back (the download compares its stamp
// with the current one); blocks inside amendment sections are plain text.
//
// Who shares the file: saves, amendments and the pending-drop folding of
// the download (pending.h) of any number of processes, the psyche wrapper,
// and a fork's copy. Every write replaces the file whole through a unique
// temporary sibling and a rename, so no reader and no crash ever meets a
// half-written file. Every read-modify-write of one agent's context holds
// that agent's context lock (a FileLock in <tracked>/.locks, outside every
// worktree, so git never sees it), so concurrent writers lose no section.
// Lock order: the context lock before any lock of the tracked store, never
// the other way round.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/core/result.h"
#include "common/platform/file_lock.h"
#include "common/tracked/git.h"
#include "common/tracked/tracked_error.h"

namespace live::context {

namespace fs = std::filesystem;

/// Begins the amend error for a missing context and the download's
/// missing-context token. Distinct from the fork's "NO_CONTEXT:".
inline constexpr std::string_view NO_CONTEXT_PREFIX = "NO-CONTEXT:";

/// The context file's name inside the agent's worktree.
inline constexpr std::string_view CONTEXT_FILE = "live_context.md";
/// The memory-format file's name inside the agent's worktree.
inline constexpr std::string_view MEMFORMAT_FILE = "memformat.xml";

/// The most lines a head block may have and still be read or stripped.
inline constexpr std::size_t MAX_FRONTMATTER_LINES = 10;

struct ContextSaveOutcome {
  bool saved = false;
  /// The file written.
  fs::path file;
  /// Why the file, written, is not committed to the agent's branch (git's
  /// cause); nothing once it is.
  std::optional<std::string> not_committed;
  /// "ContextSaveOutcome { saved: true }"
  std::string debug_fmt() const;
};

struct AmendSignoffOutcome {
  bool amended = false;
  /// The file amended.
  fs::path file;
  /// Why the file, amended, is not committed to the agent's branch (git's
  /// cause); nothing once it is.
  std::optional<std::string> not_committed;
  /// "AmendSignoffOutcome { amended: true }"
  std::string debug_fmt() const;
};

/// Saves `summary` (trimmed of white space) as the agent's whole context
/// and commits it (with memformat.xml when present). Errors: "empty context
/// body", "INVALID_ID:<id>", "failed to create worktree dir: …", "failed to
/// write context file: …". A failed commit warns and is kept in the
/// outcome's `not_committed`: git's words, preceded by the store's folder
/// and the cause when the store takes no new file at all.
common::Result<ContextSaveOutcome> context_save_result(std::string_view self_id,
                                                       std::string_view summary);

/// Appends a "## Post-Signoff Amendment (<time>)" section with its own
/// front matter and `message` (trimmed) to the existing context, bumps the
/// Self's commune cursor and commits the context file alone (a failed
/// commit warns and is kept in `not_committed`, as the save's). Errors as
/// the save's, plus "NO-CONTEXT:<id> (nothing to amend — no stored context)",
/// "failed to read context file: …", "failed to write amended context <file>: …".
common::Result<AmendSignoffOutcome> amend_signoff_result(std::string_view self_id,
                                                         std::string_view message);

/// The stamp in the head block of the file at `path`; nothing when the file
/// cannot be read as UTF-8 or has no well-formed head block with `machine`
/// and `project`.
std::optional<common::git::Stamp> parse_yaml_frontmatter(const fs::path& path);

/// parse_yaml_frontmatter on a text already read.
std::optional<common::git::Stamp> parse_frontmatter_text(std::string_view text);

/// The part of `text` after its head block (fences and at most
/// MAX_FRONTMATTER_LINES lines); all of `text` when it has none.
std::string_view strip_frontmatter(std::string_view text);

/// `value` with the front matter's double quoting undone; unchanged when it
/// is not quoted at both ends.
std::string unquote_frontmatter_value(std::string_view value);

/// Prints "WARNING: tracked commit failed for <id>: <error> (payload still
/// on disk; further failures silenced)" the first time in the process;
/// later calls print nothing.
void warn_tracked_commit_failure(std::string_view id, std::string_view error_display);

/// warn_tracked_commit_failure with the error's display text.
void warn_tracked_commit_failure(std::string_view id, const common::tracked::TrackedError& error);

/// Called by the psyche wrapper after each psyche turn; does nothing, since
/// saves and amendments commit the context themselves.
void git_commit_context(const fs::path& psyche_dir, std::string_view self_id);

/// <tracked>/.locks/context-<id>.lock. `id` must be a valid agent id.
fs::path context_lock_path(std::string_view id);

/// Waits for the context lock of `id` (a valid agent id), creating its
/// directory when missing.
common::Result<common::file_lock::FileLock> lock_context(std::string_view id);

/// The agent's worktree folder for a write, as a save finds it: the store's
/// worktree, or (when the store fails for another reason than the id) the
/// plain folder, after the once-per-process warning. Errors: "INVALID_ID:<id>"
/// and "failed to create worktree dir: …". Call it holding the context lock.
common::Result<fs::path> worktree_for_write(std::string_view self_id);

/// The tracked store's worktree of `id`, when the store can provide it.
/// The pending-drop folding calls it only to make the folder exist.
bool ensure_worktree_quietly(std::string_view self_id);

/// "failed to read context file"-style reading: the file's text, or the
/// system's error ("stream did not contain valid UTF-8" for bytes that are
/// not UTF-8). Only a regular file of the user's, never through a link.
common::Result<std::string> read_text_file(const fs::path& path);

}  // namespace live::context
