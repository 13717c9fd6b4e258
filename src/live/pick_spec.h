// The agent picker: the JSON question behind the plugin's no-argument live
// picker (a header, a question, up to three options and a longer list for the
// message body), built from what the current project knows about its live
// agents. `live pick-spec` prints it; the session-start hook embeds the same
// spec, as compact JSON, when it offers a fresh session an agent.
//
// Without a name the spec comes from the project's agent-id list
// (".claude/LIVE_AGENT_IDS.json" under the current directory) and from which
// of those agents are online; its `kind` is "prompt-new", "all-live", "auto"
// or "pick". With a name its `kind` is "resolve": whether that name is in this
// project's list, whether a perch of it is online, and which other projects
// its perches work in.
//
// The builders only read: the agent-id list, perch records and the clock.
// Other processes write those files whole (atomic rename), so a read sees an
// old or a new record, never half of one. One spec reads the clock once, so
// every age in it is measured from the same instant. Nothing here fails: an
// unreadable list, record or directory degrades into a spec.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/commands.h"

namespace live::pick_spec {

namespace fs = std::filesystem;

/// The spec: one JSON object whose keys keep their insertion order, since the
/// reader sees them in the order written (a key-sorted map would reorder them).
using PickSpec = nlohmann::ordered_json;

/// One agent of the project's list while a spec is built.
struct KnownAgent {
  std::string id;
  /// Unix seconds of its last activity; 0 when the recorded time does not parse.
  std::int64_t last_active_epoch = 0;
  bool operator==(const KnownAgent&) const = default;
};

/// A starter agent offered to a project that has none yet.
struct Starter {
  std::string_view name;
  std::string_view description;
};

/// The ten starters, in the order they are offered. Every name is a valid
/// agent id of at most 11 characters.
inline constexpr std::array<Starter, 10> STARTER_POOL{{
    {"bug-handler", "starter: bug investigation specialist"},
    {"executor", "starter: task execution"},
    {"planner", "starter: planning and design"},
    {"reviewer", "starter: code review"},
    {"architect", "starter: system architecture"},
    {"debugger", "starter: debugging deep-dives"},
    {"scout", "starter: codebase exploration"},
    {"mapper", "starter: dependency/structure mapping"},
    {"tester", "starter: test authoring"},
    {"runner", "starter: build/CI runs"},
}};

/// The longest starter prefix. With the longest starter name (bug-handler,
/// 11 characters) and the joining "-", a starter label stays within the 64
/// characters of an agent id.
inline constexpr std::size_t MAX_PREFIX_LEN = 52;

/// The most agents the "pick" body lists by name. The list comes with the
/// project, a cloned one too, and the spec goes into every fresh session's
/// context: the rest are counted in one line.
inline constexpr std::size_t MAX_LISTED_AGENTS = 200;

/// The spec for `resolve` when given, else the spec of the project's list.
PickSpec build_spec(const std::optional<std::string>& resolve);

/// The spec of the project's list: "prompt-new" when it names no valid id,
/// "all-live" when every agent in it is online, "auto" when exactly one is
/// offline, "pick" when more are. Ids that are not valid agent ids are left
/// out: the file sits in the project and may come from anywhere.
PickSpec build_history_spec();

/// "prompt-new": the first three starters as options, all ten in the body.
PickSpec build_prompt_new_spec();

/// "all-live": "Fork <id>" for the first three of `online` (sorted newest
/// first), each described by its age at `now` and whether its perch works in
/// `dir`.
PickSpec build_all_live_spec(const std::vector<KnownAgent>& online, std::int64_t now,
                             const fs::path& dir);

/// "auto": the one offline agent, to be launched without asking.
PickSpec build_auto_spec(std::string_view id);

/// "pick": the first three of `offline` (newest first, as far as it is
/// shown) as options, and the first MAX_LISTED_AGENTS of them with their
/// ages at `now` in the body, then, when there are more, one line that
/// counts the rest, whose order does not matter.
PickSpec build_pick_spec(const std::vector<KnownAgent>& offline, std::int64_t now);

/// "resolve" of a name the user typed. An invalid name is answered inside the
/// spec (its `error` key) without reading anything.
PickSpec build_resolve_spec(std::string_view name);

/// The starter prefix of the current directory: its last component as the
/// system reports it, sanitized; nothing when the directory cannot be read,
/// is a root, or its name is not valid UTF-8.
std::optional<std::string> current_repo_prefix();

/// `basename` with everything but ASCII letters, digits, "_" and "-" dropped
/// and cut to MAX_PREFIX_LEN; nothing when nothing is left.
std::optional<std::string> sanitize_repo_prefix(std::string_view basename);

/// Whether the perch of agent `id` works in `dir`. A perch whose record is
/// missing, unreadable or has no `cwd` (older records) counts as working here.
bool perch_cwd_matches(std::string_view id, const fs::path& dir);

/// `spec` as compact JSON (no blank or line break between tokens, non-ASCII
/// characters as UTF-8). Never fails: invalid UTF-8 is written as U+FFFD.
std::string to_compact_json(const PickSpec& spec);

/// The `live pick-spec` command: prints the spec as compact JSON and a line
/// feed on standard output. Exit status 0; 1 when standard output fails.
int run_pick_spec(const cli::LiveCommands::PickSpec& args);

}  // namespace live::pick_spec
