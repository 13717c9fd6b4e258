// The wrapper's side of file drops. The Self hands its psyche a commune or
// a signoff by writing `<project>/.claude/<self_id>-commune.md` or
// `-signoff.md`; its poll announces the file to the psyche's perch with
//
//   <EVENT type="file_drop" kind="commune|signoff" path="/abs/.claude/x-commune.md"
//   from="x"></EVENT>
//
// and the wrapper's inner poll prints that line. The file-drop arm finds
// the announcement in a delivery, checks it, and hands the kind and path to
// a FileDropDispatcher. The wrapper's dispatcher (process_file_drop) claims
// the file (kiv/drop_claim.h), reads it, wraps its text in a commune or
// init_signoff envelope and runs the psyche turn: a commune is deleted once
// its turn went well (judged like every turn: an error result with exit 0
// failed too) and put back otherwise; a signoff is deleted after the final
// turn, which ends the loop (the final turn keeps its input in
// pending-turn.json until one went well).
//
// What becomes of a commune drop after its turn is the one rule of every
// turn (turn_decision.h): a stop or a fault never counts against it (a
// fault has the loop hold, through TurnRecord::drop_fault); after
// MAX_TURN_ATTEMPTS failed turns on one text it waits, untouched, until its
// text changes, and the Self is told once that it waits and why. The count
// is kept in the psyche's failed-drops.json (input_files.h), so it holds
// across wrappers.
//
// A drop is run only once its claim (the rename that takes it from its
// name) is on disk: a claim that failed for any cause but the file being
// gone holds its announcement, unrun, until it goes through (loop.h). A
// consumed drop whose deletion failed stays claimed, and a next start would
// take it back and run it again: the deletion is owed, and retried before
// the loop takes anything new.
//
// A starting wrapper takes back its agent's drops that a consumer left
// claimed when it died (a wrapper killed mid-turn) and announces them to
// its own perch, so they are consumed like new ones.
//
// Only this agent's own drop is consumed: a regular file, never a link,
// named exactly <self_id>-<kind>.md in a `.claude` directory, owned by the
// user the wrapper runs as, of at most MAX_DROP_BYTES of UTF-8 text.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/tracked/git.h"
#include "live/wrapper/claude.h"
#include "live/wrapper/loop.h"
#include "live/wrapper/state.h"

namespace live::wrapper {

/// The largest drop file read; a larger one is kept, unread.
inline constexpr std::size_t MAX_DROP_BYTES = 1u << 20;

/// How the arm acts.
class FileDropDispatcher {
 public:
  virtual ~FileDropDispatcher() = default;
  /// Consumes one parsed drop: Continue or BreakLoop, never Miss.
  virtual FileDropOutcome dispatch_drop(const std::string& kind, const std::string& path) = 0;
  /// Writes one line to the wrapper's log.
  virtual void log_line(const std::string& text) = 0;
};

/// A parsed announcement.
struct FileDropEvent {
  std::string kind;
  std::string path;
  bool operator==(const FileDropEvent&) const = default;
};

/// The arm: Miss, silently, when the delivery holds no `<event
/// type="file_drop"` (any case); otherwise logs the receipt and dispatches
/// the parsed drop, or logs the failed parse by the delivery's length and
/// answers Miss, so the delivery reaches the psyche as a message.
FileDropOutcome handle_file_drop_arm(FileDropDispatcher& dispatcher, std::string_view message);

/// The kind and path of the first announcement in `message` (tag and
/// closing tag in any letter case): kind "commune" or "signoff", a path
/// ending in "-<kind>.md" that contains "/.claude/"; nothing otherwise.
std::optional<FileDropEvent> parse_file_drop_event(std::string_view message);

/// The first `name="value"` of `header` (case-sensitive), unescaped by
/// common::event_attr_unescape; nothing when absent, unterminated or empty.
std::optional<std::string> extract_attr_value(std::string_view header, std::string_view name);

/// <EVENT type="commune" timestamp="{timestamp}"{event_attrs}>{escaped body}</EVENT>;
/// the timestamp is inserted as given.
std::string compose_commune_payload(std::string_view timestamp, const common::git::Stamp& stamp,
                                    std::string_view body);

/// Consumes one drop for the wrapper (see the header comment), running its
/// turn with `settings`.
FileDropOutcome process_file_drop(WrapperState& state, const std::string& kind,
                                  const std::string& path, const TurnSettings& settings);

/// At the wrapper's start: puts the drops of the Self's project (the
/// directory of its perch record) that a dead consumer left claimed back
/// under their names (kiv::drop_claim::recover_abandoned) and queues one
/// announcement for each in the psyche's spool, logged.
void take_back_abandoned_drops(const WrapperState& state);

/// The wrapper's dispatcher: process_file_drop and the wrapper log.
class WrapperFileDropDispatcher : public FileDropDispatcher {
 public:
  WrapperFileDropDispatcher(WrapperState& state, const TurnSettings& settings)
      : state_(state), settings_(settings) {}
  FileDropOutcome dispatch_drop(const std::string& kind, const std::string& path) override;
  void log_line(const std::string& text) override;

 private:
  WrapperState& state_;
  const TurnSettings& settings_;
};

}  // namespace live::wrapper
