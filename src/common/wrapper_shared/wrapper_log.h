// A psyche wrapper's private log, <home>/logs/<self_id>/wrapper.log: one
// line per event, "[HH:MM:SS] message\n" with the local time of day. The
// wrapper writes it, and so does the echo-commune run it starts, so that
// everything about one agent's psyche is read in one place.
//
// The log holds the psyche's turn text, so its directories are 0700 and
// the file 0600, and a directory or file that another user owns (or could
// write in) is never written: a line is lost rather than handed to them.
// Every line is one append (open, one write, close): lines of processes
// writing at once never mix, and a line is on disk when the call returns.
#pragma once

#include <filesystem>
#include <string_view>

#include "common/core/result.h"

namespace common::wrapper_log {

/// <home>/logs/<id>: the log folder of one wrapper, Spine or Touch; creates
/// nothing.
std::filesystem::path log_dir(std::string_view id);

/// <home>/logs/<self_id>/wrapper.log. Creates the directories (0700) when
/// missing and tightens ours that others can write in; a directory that
/// cannot be created or is refused only means lost lines. The id is joined
/// as given: callers pass ids they have validated.
std::filesystem::path wrapper_log_path(std::string_view self_id);

/// Makes sure <home>/logs and <home>/logs/<id> are private directories of
/// ours (created, or closed to others); the error is the refusal line naming
/// the directory. A process about to start a detached logger (a wrapper, a
/// Spine) calls it first, so the user reads the refusal, not a lost line.
Status ensure_log_dir(std::string_view id);

/// Appends "[HH:MM:SS] message\n" (local time of day now) to `log_path`.
/// Never fails: a line that cannot be written is lost.
void append_line(const std::filesystem::path& log_path, std::string_view message);

/// "[HH:MM:SS] message\n", the local time of day now: a line as
/// append_line writes it.
std::string timed_line(std::string_view message);

/// Appends `text` (whole lines) to `log_path` in one write, for lines a
/// step depends on; the error names the cause.
Status append_text(const std::filesystem::path& log_path, std::string_view text);

/// Flushes the log at `log_path`, and its name in its folder, to stable
/// storage: for lines that must outlive a crash of the machine (an input
/// given up on, whose one copy the log then is).
Status sync(const std::filesystem::path& log_path);

}  // namespace common::wrapper_log
