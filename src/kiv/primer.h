// The one-time primer: once the plugin is installed on a machine, the first
// fresh user session hands Claude a <nuq-primer> block that has it ask the
// user whether they want a short getting-started list, and print that list
// verbatim on "Yes". The block says the primer is never offered again, so it
// is shown once per machine.
//
// Shared files in the home directory: the marker "primer-shown" records that
// the primer has been shown. It is made before the hook output that carries
// the block is written: a primer shown without its mark would be shown again
// at the next fresh start, word for word, and the user could not tell it
// from the first. A start whose mark cannot be made shows no primer (and
// says why on standard error); the next fresh start tries again. A start
// whose output could not be written removes the mark it made, so the primer
// is left to the next fresh session; should that removal fail too, the
// primer is lost, never doubled. The lock file "primer-shown.lock" makes
// deciding, marking and printing one step: of several sessions starting at
// once exactly one shows the primer, and once the marker exists no session
// shows it again. kiv removes no other marker and never the lock file; a
// lock file another user made is refused (see file_lock.h), and the primer
// then waits until `doctor --fix` has moved it aside.
#pragma once

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/platform/file_lock.h"

namespace kiv::primer {

/// The marker's file name in the home directory.
inline constexpr std::string_view PRIMER_MARKER_NAME = "primer-shown";

/// The <nuq-primer> block with the running version; no line end after its
/// closing tag.
std::string build_primer_body();

/// home/primer-shown
std::filesystem::path primer_marker_path();

/// Creates the marker; true only for the one caller that created it. Any
/// failure (the marker exists, the home cannot be written) answers false.
bool claim_primer();

/// A session start's turn at the primer: while it lives, no other start
/// decides about the primer, so the one that shows it marks it before any
/// other can look.
class PrimerTurn {
 public:
  /// Once no marker is found, waits for the lock (as long as the process
  /// waits for locks, see file_lock.h). The primer is due when the lock was
  /// had and no marker exists: rather no primer than a primer shown twice.
  /// A lock that cannot be had (held past the wait, refused as another
  /// user's) is said in one line on standard error, and the primer waits
  /// for a later start.
  static PrimerTurn take();

  /// True when this start may show the primer, once it has marked it.
  bool due() const { return due_; }

  /// Makes the marker, before the primer is shown; true when this start
  /// made it and is to show the primer. A marker that cannot be made is
  /// said in one line on standard error, naming it and the cause.
  bool mark();

  /// Removes the marker that mark() made, once the output carrying the
  /// primer could not be written; a removal that fails is said in one line.
  void unmark();

 private:
  PrimerTurn(std::optional<common::file_lock::FileLock> lock, bool due)
      : lock_(std::move(lock)), due_(due) {}

  std::optional<common::file_lock::FileLock> lock_;
  bool due_ = false;
  bool marked_ = false;
};

/// The primer on its own: when it is due and its mark made, writes the block
/// to `out` as one SessionStart hook output line (the mark taken back when
/// that fails). True when it was written.
bool show_primer_once(std::FILE* out);

}  // namespace kiv::primer
