// The homes a hook is measured in, shared by bench/report.sh (through
// bench/hook_fixture and bench/psyche_download) and the call-count test, so
// both measure the same scenarios. Every function works in the home that
// NUQ_HOME names.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "common/home/types.h"

namespace testing_support::hook_scenes {

/// OTHERS perches of other sessions, the first UP of them up: a lived-in
/// kivery.
bool crowd(int others, int up);

/// Perch `id`, up, held by `session`, owned by no process of ours, with an
/// empty spool.
bool own(const std::string& id, const std::string& session);

/// Empties the spool of `id`, then spools `n` messages of about 200 bytes.
bool fill(const std::string& id, int n);

/// Perch `id`, up, in `state`, with `pid` (a number, or a text such as
/// BUSY), held by `session`, owned by the Claude process `parent` (none when
/// absent).
bool perch(const std::string& id, common::types::PerchState state, const std::string& pid,
           const std::string& session, std::optional<std::uint32_t> parent);

/// The live agent `id`'s files in the tracked store, as a save leaves them
/// in the repository `repo` (the current directory afterwards): a memory
/// format and a context whose front matter is the repository's current
/// stamp, with a 200-line body. A start there shows no drift.
bool live_context(const std::filesystem::path& repo, const std::string& id);

}  // namespace testing_support::hook_scenes
