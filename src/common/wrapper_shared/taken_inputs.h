// The inputs the psyche wrapper's inner poll has taken and the wrapper has
// not yet moved into its own record: "taken-inputs.json" in the psyche's
// perch.
//
//   {"form":1,"inputs":["<EVENT type=\"commune\" ...>...</EVENT>", ...]}
//
// The inner poll (`poll <id>-psyche listen --psyche --once` run with
// KIV_UNDER_WRAPPER=1) appends what it prints, EVENT-PART lines joined,
// and only once that is on disk marks the spool row delivered or answers a
// frame's live sender that it was taken (marking the copy a sender that
// gave up stored), and then prints it; it marks or answers even when the
// print fails (a stop ended the
// wrapper, which reads this file at its next start), since handing the
// input back would leave it in two places without any kill. So a kill of
// any process at any instant leaves each input in the spool (or with its
// sender), in this file, or in the wrapper's record; only a kill between
// the append and the mark leaves it in two places, and the psyche then
// sees it twice.
//
// The wrapper reads the file after each inner poll and at its start, moves
// the oldest input into its record (pending-turn.json, see
// live/wrapper/input_files.h) and writes the rest back; the file goes when
// nothing is left. Writers never run at once: the wrapper waits for its
// inner poll, and only one poll serves a perch. Every write is whole
// (temporary sibling, flush, rename, mode 0600; a rename whose folder
// flush failed counts: the wrapper's rewrite once the file reads back,
// atomic_write.h, the poll's append at once, since the poll must never
// leave in the spool an input the wrapper may already read here). A file
// in a form this build does not know is left exactly as it is: the poll
// takes nothing while it stands, the wrapper moves nothing out of it. A
// file that does not parse counts as empty; one that is there and cannot
// be read counts as nothing known: nothing is taken from it, added to it
// or written over it until it reads again.
//
// A step whose record could not be written does not run: an append that
// failed leaves the delivery where it was (the poll neither marks nor takes
// it); a spool row, or a sender's stored copy of a frame, whose mark failed
// after its append is taken back out of this file (take_back: the poll
// prints only once it marked, so nobody has read it yet), and stays in the
// spool alone, unless the file cannot be rewritten either or the copy
// cannot be seen there (the poll then says the input will run once more);
// and the wrapper whose rewrite or removal of this file failed after
// it moved an input out keeps that step in memory and makes it good
// before it takes anything new (live/wrapper/loop.h), since the input
// still standing here would otherwise run again.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/result.h"

namespace common::taken_inputs {

/// The form this build reads and writes.
inline constexpr int TAKEN_INPUTS_FORM = 1;

/// kivery/<psyche_id>/taken-inputs.json
std::filesystem::path taken_inputs_path(std::string_view psyche_id);

/// What the file holds.
struct Contents {
  /// The inputs waiting, oldest first: empty when there is no file or it
  /// does not parse.
  std::vector<std::string> inputs;
  /// The file is in a form this build does not know: left alone.
  bool unknown_form = false;
  /// The file is there and could not be read (the cause): left alone.
  std::optional<std::string> error;
};

/// Reads the file.
Contents read(std::string_view psyche_id);

/// The inputs waiting in the file, oldest first: empty when there is no
/// file or it does not parse; nothing when its form is one this build does
/// not know or it could not be read.
std::optional<std::vector<std::string>> load(std::string_view psyche_id);

/// Adds `input` at the end, on stable storage before it answers success,
/// or in place for every process to read when only the folder's flush
/// after the rename failed.
/// Fails (writing nothing) when the file is in a form this build does not
/// know, could not be read, or the perch directory is not a private one of
/// ours; the error names the file and the cause.
Status append(std::string_view psyche_id, std::string_view input);

/// Replaces the waiting inputs with `inputs`; an empty list removes the
/// file. The error names the cause.
Status replace(std::string_view psyche_id, const std::vector<std::string>& inputs);

/// Whether `inputs` are exactly `before` followed by `input`: the file as
/// an append of `input` to `before` left it.
bool holds_append(const std::vector<std::string>& inputs, const std::vector<std::string>& before,
                  std::string_view input);

/// Takes `input` back off the end of the file when the file holds exactly
/// `before` followed by it (an append nobody has read since): the file
/// holds `before` again, and goes when that is nothing. False, writing
/// nothing, when it holds anything else (the wrapper may have the input
/// already); an error naming the file and the cause when it cannot be
/// read or rewritten.
Result<bool> take_back(std::string_view psyche_id, const std::vector<std::string>& before,
                       std::string_view input);

}  // namespace common::taken_inputs
