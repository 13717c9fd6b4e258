// The excerpt step of an echo commune: the Self's Claude session transcript
// cut down to the conversation lines newer than the commune cursor, only
// the newest of them up to a byte cap, written as a JSON Lines file in the
// psyche directory, where the summarising model can read it.
//
// The transcript (Claude Code's, read and never written) is one JSON object
// per line. A line is kept when its "timestamp" (RFC 3339 with an offset),
// cut to whole seconds, is later than the cursor and it is
//   - a "user" line whose /message/content is a text, an object, or an
//     array without a "tool_result" item, or
//   - an "assistant" line whose /message/content array has a "text" or
//     "thinking" item;
// kept lines go into the excerpt byte for byte, each ending in one "\n".
//
// The excerpt file is echo-input-<epoch>.jsonl in the psyche directory,
// mode 0600. Each run creates its own file exclusively (the next free epoch
// when another run took the name in the same second), so two runs never
// share one. Free functions; the transcript is read once as a stream.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "common/core/result.h"

namespace kiv::echo_commune {

/// The most bytes an excerpt holds.
inline constexpr std::uint64_t EXCERPT_CAP = 65536;

/// Whether one transcript line (without its line ending) belongs in the
/// excerpt for the cursor `last_epoch` (Unix seconds).
bool keep_line(std::string_view line, std::int64_t last_epoch);

struct ExcerptCounts {
  std::uint64_t bytes_written = 0;  ///< newlines included
  std::uint64_t lines_written = 0;
  std::uint64_t unreadable_lines = 0;  ///< not UTF-8, skipped
  bool operator==(const ExcerptCounts&) const = default;
};

/// An input or output error of the excerpt step.
struct ExcerptError {
  bool not_found = false;  ///< the transcript does not exist
  std::string message;     ///< the system's description
};

/// Reads `src_jsonl`, keeps the lines keep_line keeps, drops the oldest
/// until they fit `cap` bytes (newlines counted), then writes them to
/// `excerpt_path` (created 0600, or emptied; never through a link). A
/// transcript that cannot be opened fails before the excerpt is touched.
common::Result<ExcerptCounts, ExcerptError> extract_excerpt(
    const std::filesystem::path& src_jsonl, const std::filesystem::path& excerpt_path,
    std::int64_t last_epoch, std::uint64_t cap);

/// The outcome of the excerpt step as the run records it.
struct ExcerptSource {
  enum class Kind { Ok, Missing, IoErr };
  Kind kind = Kind::Ok;
  ExcerptCounts counts;  ///< Ok only
  std::string error;     ///< IoErr only

  /// Counts become Ok, a missing transcript Missing, any other error IoErr.
  static ExcerptSource from(const common::Result<ExcerptCounts, ExcerptError>& result);
};

/// The log form of an outcome: its counters (zeros unless Ok) and "ok",
/// "missing" or "io_err".
struct ExcerptTag {
  std::uint64_t bytes_written = 0;
  std::uint64_t lines_written = 0;
  std::uint64_t unreadable_lines = 0;
  std::string_view tag;
  bool operator==(const ExcerptTag&) const = default;
};
ExcerptTag excerpt_source_tag(const ExcerptSource& source);

/// True for Ok and IoErr (the window counts as handled), false for
/// Missing (the next run retries it).
bool should_bump_cursor(const ExcerptSource& source);

/// Creates an empty excerpt file of its own for a run at `epoch`: the
/// first of echo-input-<epoch>.jsonl, echo-input-<epoch+1>.jsonl, ... in
/// the psyche directory that did not exist yet. Its path, or the error.
common::Result<std::filesystem::path> create_excerpt_file(std::int64_t epoch);

}  // namespace kiv::echo_commune
