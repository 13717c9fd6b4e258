// What a running psyche wrapper is held up by, for the listings of live
// agents: "wrapper-hold.json" in the psyche's perch.
//
//   {"form":1,"pid":1234,"holding":"is holding an input: pending-turn.json
//    could not be written: No space left on device"}
//
// padded with spaces to HOLD_FILE_SIZE bytes. `holding` is absent while
// nothing holds the wrapper up. The wrapper makes the file at its start, or
// takes over the one an earlier wrapper left, first of all its steps; it
// rewrites the same bytes in place (platform/fixed_file.h) from then on, so
// the hold it meets on a full disk is still written where its log lines
// and records are not, and at its end it leaves the file saying nothing
// (pid 0) for the next wrapper, which so can show a hold on a disk that was
// full before it started. It is the one writer; `live list` and `live
// list-psyches` read it. A file whose `pid` is not a running process, or
// that does not parse (a write in place raced, or a form this build does
// not know), says nothing; one that could not be made at all (the disk was
// full at the agent's first start) leaves the listings without the hold,
// and the wrapper's log holds its line when it can.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/core/result.h"

namespace common::psyche_hold {

/// The form this build reads and writes.
inline constexpr int HOLD_FORM = 1;
/// The file's size; a longer `holding` is cut to fit.
inline constexpr std::size_t HOLD_FILE_SIZE = 2048;

/// kivery/<psyche_id>/wrapper-hold.json
std::filesystem::path hold_path(std::string_view psyche_id);

/// Makes the file of wrapper `pid`, holding nothing.
Status open_hold(std::string_view psyche_id, std::uint32_t pid);

/// Says, in place, what holds wrapper `pid` up (one line, to follow
/// "The psyche of '<id>' "), or, with nothing, that nothing does.
Status set_hold(std::string_view psyche_id, std::uint32_t pid,
                const std::optional<std::string>& holding);

/// At the wrapper's end: the file, kept, says nothing.
void close_hold(std::string_view psyche_id);

/// What holds the running wrapper of perch `psyche_id` up; nothing when
/// nothing does, no wrapper runs, or the file says nothing readable.
std::optional<std::string> read_hold(std::string_view psyche_id);

}  // namespace common::psyche_hold
