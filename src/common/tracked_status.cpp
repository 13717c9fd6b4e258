/*
 * Builds a picture of the tracked store by running git queries with a time limit and parsing their
 * text. doctor_status first probes that git starts and that the seed has a HEAD, then turns the
 * porcelain worktree list into rows or orphans, and last adds names from a dry-run prune. A row's
 * state comes from two further queries inside that worktree. The parsers hold no state and run no
 * git, so they can be exercised with plain strings.
 */
#include "common/tracked_status.h"

#include <filesystem>
#include <system_error>

#include "common/git.h"
#include "common/kivery.h"
#include "common/utf8.h"

namespace common::tracked {

namespace fs = std::filesystem;

namespace {

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

/// The lines of `text` split at "\n".
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into the caller's text, which must outlive them. A final "\n" adds no empty
  // line, while blank lines inside stay: "a\n\nb\n" gives "a", "" and "b".
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t lf = text.find('\n');
    lines.push_back(text.substr(0, lf));
    text = lf == std::string_view::npos ? std::string_view() : text.substr(lf + 1);
  }
  return lines;
}

/// Standard output of a git query; empty text when it fails in any way.
std::string query(const std::vector<std::string>& args) {
  auto out = git::run_git(args, std::nullopt, STATUS_GIT_LIMIT);
  return out ? std::move(*out) : std::string();
}

/// The last named component of `path`; empty when it has none.
std::string last_component(std::string_view path) {
  std::string last;
  for (const auto& part : fs::path(path)) {
    const std::string& name = part.native();
    // A path ending in a slash iterates with an empty last part, so skipping it makes
    // "/x/agents/bob/" give "bob". The root alone leaves the result empty.
    if (name.empty() || name == "/" || name == ".") continue;
    last = name;
  }
  return last;
}

/// An unsigned decimal count; 0 when `text` is not one.
std::uint64_t parse_count(std::string_view text) {
  if (text.empty()) return 0;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return 0;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, since unsigned arithmetic would wrap silently; a number too large
    // for 64 bits counts as 0.
    if (value > (UINT64_MAX - digit) / 10) return 0;
    value = value * 10 + digit;
  }
  return value;
}

// Uncommitted changes win over commits: the history is counted only when status lists nothing.
// With 4 commits reachable from HEAD the result is local_only(3); a count of 0 is kept from
// wrapping below zero.
WorktreeState state_of(const std::string& path) {
  // No optional lock: a plain status would refresh and rewrite the index.
  const std::string status = query({"--no-optional-locks", "-C", path, "status", "--porcelain"});
  std::uint64_t modified = 0;
  for (const auto line : lines_of(status)) {
    if (!line.empty()) ++modified;
  }
  if (modified > 0) return WorktreeState::dirty(modified);
  const std::uint64_t total =
      parse_count(utf8::trim_white_space(query({"-C", path, "rev-list", "--count", "HEAD"})));
  // Every branch starts from the seed's bootstrap commit.
  const std::uint64_t own = total > 0 ? total - 1 : 0;
  return own > 0 ? WorktreeState::local_only(own) : WorktreeState::clean();
}

void add_orphan(std::vector<std::string>& orphans, std::string name) {
  for (const auto& known : orphans) {
    if (known == name) return;
  }
  orphans.push_back(std::move(name));
}

}  // namespace

DoctorStatus doctor_status() {
  DoctorStatus status;
  // Only a failure to start means git is missing; a probe that times out or exits non-zero still
  // lets the later queries run.
  if (auto probe = git::run_git({"--version"}, std::nullopt, STATUS_GIT_LIMIT);
      !probe && probe.error().kind == git::GitError::Kind::SpawnFailed) {
    status.git_missing = true;
    return status;
  }
  const fs::path seed = kivery::seed_path();
  std::error_code ec;
  if (!fs::exists(seed / "HEAD", ec)) return status;
  const std::string s = seed.native();

  for (const auto& entry :
       parse_worktree_porcelain(query({"-C", s, "worktree", "list", "--porcelain"}))) {
    if (entry.bare) {
      status.worktrees.push_back({WorktreeScope::Bare, {}, {}, WorktreeState::clean()});
      continue;
    }
    // Tested before the branch, because a prunable entry can still carry one and its folder is no
    // place to run the state queries.
    if (entry.prunable) {
      if (std::string name = last_component(entry.path); !name.empty()) {
        add_orphan(status.orphans, std::move(name));
      }
      continue;
    }
    if (!entry.branch) continue;
    auto mapped = reverse_map_branch(*entry.branch);
    // Branches outside the two naming schemes get no row. A successful mapping also proves the
    // "refs/heads/" prefix, which the substr below relies on.
    if (!mapped) continue;
    status.worktrees.push_back({mapped->first, std::move(mapped->second),
                                entry.branch->substr(std::string_view("refs/heads/").size()),
                                state_of(entry.path)});
  }

  // git writes the dry run's report to standard error.
  auto report = git::run_git_streams({"-C", s, "worktree", "prune", "--dry-run", "--verbose"},
                                     std::nullopt, STATUS_GIT_LIMIT);
  if (report) {
    // The added "\n" keeps the last line of one stream from joining the first of the other. Names
    // already taken from prunable entries are not repeated.
    for (auto& name : parse_prune_orphans(report->err + "\n" + report->out)) {
      add_orphan(status.orphans, std::move(name));
    }
  }
  status.seed_initialized = true;
  return status;
}

std::vector<RawWorktreeEntry> parse_worktree_porcelain(std::string_view text) {
  // Blocks are separated by an empty line, so "\r\n" is reduced to "\n" first; otherwise
  // "\r\n\r\n" would never match "\n\n".
  std::string unified;
  unified.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    unified.push_back(text[i]);
  }

  std::vector<RawWorktreeEntry> entries;
  std::string_view rest = unified;
  while (true) {
    const std::size_t end = rest.find("\n\n");
    const std::string_view block = rest.substr(0, end);
    RawWorktreeEntry entry;
    bool has_path = false;
    for (auto line : lines_of(block)) {
      line = utf8::trim_white_space_end(line);
      if (line.empty()) continue;
      if (line.starts_with("worktree ")) {
        entry.path = std::string(line.substr(9));
        has_path = true;
      } else if (line.starts_with("branch ")) {
        entry.branch = std::string(line.substr(7));
      } else if (line == "bare") {
        entry.bare = true;
      } else if (line == "prunable" || line.starts_with("prunable ")) {
        entry.prunable = true;
      }
    }
    // Text ending in an empty line leaves one last empty block, which is dropped here for lack of
    // a path.
    if (has_path) entries.push_back(std::move(entry));
    if (end == std::string_view::npos) break;
    rest = rest.substr(end + 2);
  }
  return entries;
}

std::optional<std::pair<WorktreeScope, std::string>> reverse_map_branch(std::string_view ref) {
  constexpr std::string_view kHeads = "refs/heads/";
  if (!ref.starts_with(kHeads)) return std::nullopt;
  const std::string_view rest = ref.substr(kHeads.size());
  if (rest.starts_with("a-")) {
    // A bare "a-" has no id after the prefix.
    if (rest.size() == 2) return std::nullopt;
    return std::pair{WorktreeScope::Agent, std::string(rest.substr(2))};
  }
  if (rest.starts_with("p-")) {
    if (rest.size() == 2) return std::nullopt;
    return std::pair{WorktreeScope::Project, std::string(rest.substr(2))};
  }
  return std::nullopt;
}

std::vector<std::string> parse_prune_orphans(std::string_view text) {
  constexpr std::string_view kMarker = "worktrees/";
  std::vector<std::string> names;
  for (auto line : lines_of(text)) {
    while (!line.empty() && is_blank(line.front())) line.remove_prefix(1);
    while (!line.empty() && is_blank(line.back())) line.remove_suffix(1);
    const std::size_t at = line.find(kMarker);
    if (!line.starts_with("Removing") || at == std::string_view::npos) continue;
    std::string_view name = line.substr(at + kMarker.size());
    // The name ends at the first colon or blank: "Removing worktrees/bob: reason" gives "bob".
    std::size_t stop = 0;
    while (stop < name.size() && name[stop] != ':' && !is_blank(name[stop])) ++stop;
    if (stop > 0) names.emplace_back(name.substr(0, stop));
  }
  return names;
}

}  // namespace common::tracked
