/*
 * Gathers a read-only report on the tracked store by running git queries and checking the worktree
 * folders' files. The doctor pass first rules out a git that cannot start and a seed without HEAD,
 * then sends git's worktree list through the porcelain parser. Each parsed entry becomes an
 * orphan, a broken row or a healthy row with its state, or is passed over when it maps to no agent
 * or project. The paths collected on the way then show which folders on disk git does not list,
 * and the prune report adds its orphans last. A failed query is recorded or skipped, and the pass
 * goes on.
 */
#include "common/tracked/tracked_status.h"

#include <fmt/core.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "common/home/kivery.h"
#include "common/text/utf8.h"
#include "common/tracked/git.h"
#include "common/tracked/tracked_health.h"
#include "common/tracked/tracked_worktree.h"

namespace common::tracked {

namespace fs = std::filesystem;

namespace {

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

/// The lines of `text` split at "\n".
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into `text`, which must outlive them. A final line feed adds no empty line,
  // but one in the middle does: "a\n\nb\n" gives "a", "" and "b".
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t lf = text.find('\n');
    lines.push_back(text.substr(0, lf));
    text = lf == std::string_view::npos ? std::string_view() : text.substr(lf + 1);
  }
  return lines;
}

/// The last named component of `path`; empty when it has none.
std::string last_component(std::string_view path) {
  std::string last;
  for (const auto& part : fs::path(path)) {
    const std::string& name = part.native();
    // A trailing slash yields an empty last part, so "/x/agents/bob/" still gives "bob".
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
    // Tests for overflow before it can happen. At value 1844674407370955161 a next digit 5 gives
    // exactly UINT64_MAX and passes; a 6 makes the bound one lower and the text counts as 0.
    if (value > (UINT64_MAX - digit) / 10) return 0;
    value = value * 10 + digit;
  }
  return value;
}

// Uncommitted changes are looked for first and end the search, so a worktree that also has commits
// of its own shows as dirty only.
WorktreeState state_of(const std::string& path) {
  // No optional lock: a plain status would refresh and rewrite the index.
  auto status = git::run_git({"--no-optional-locks", "-C", path, "status", "--porcelain"},
                             std::nullopt, STATUS_GIT_LIMIT);
  if (!status) return WorktreeState::unknown("git status failed: " + status.error().message());
  std::uint64_t modified = 0;
  for (const auto line : lines_of(*status)) {
    if (!line.empty()) ++modified;
  }
  if (modified > 0) return WorktreeState::dirty(modified);
  auto count =
      git::run_git({"-C", path, "rev-list", "--count", "HEAD"}, std::nullopt, STATUS_GIT_LIMIT);
  if (!count) return WorktreeState::unknown("git rev-list failed: " + count.error().message());
  // The count ends in a line feed, which parse_count would reject, hence the trim. A count of 4
  // gives local_only(3) and 1 gives clean; the test for 0 keeps the unsigned subtraction from
  // wrapping.
  const std::uint64_t total = parse_count(utf8::trim_white_space(*count));
  // Every branch starts from the seed's bootstrap commit.
  const std::uint64_t own = total > 0 ? total - 1 : 0;
  return own > 0 ? WorktreeState::local_only(own) : WorktreeState::clean();
}

/// The scope and name of a worktree folder <tracked>/agents/<id> or
/// <tracked>/projects/<name>; nothing for any other path.
std::optional<std::pair<WorktreeScope, std::string>> map_folder(const fs::path& path) {
  const fs::path parent = path.parent_path();
  // The folder must lie exactly two levels below the root: for <tracked>/agents/x/y the
  // grandparent is <tracked>/agents, and nothing is returned.
  if (!same_place(parent.parent_path(), kivery::tracked_root())) return std::nullopt;
  const std::string name = path.filename().string();
  if (!validate_id_chars(name)) return std::nullopt;
  if (parent.filename() == "agents") return std::pair{WorktreeScope::Agent, name};
  if (parent.filename() == "projects") return std::pair{WorktreeScope::Project, name};
  return std::nullopt;
}

// Bare would come out as Agent; the callers here pass only Agent or Project.
git::TrailerScope trailer_scope(WorktreeScope scope) {
  return scope == WorktreeScope::Project ? git::TrailerScope::Project : git::TrailerScope::Agent;
}

/// The fault of a folder that git's list does not cover, as files show it.
std::string unlisted_problem(const fs::path& seed, const fs::path& folder,
                             const std::string& branch) {
  if (auto fault = fault_in_files(seed, folder, branch)) return fault->problem;
  return "git does not list it as a worktree";
}

/// One broken row for every folder under agents/ and projects/ that no
/// listed entry covers.
void judge_unlisted_folders(const fs::path& seed, const std::vector<fs::path>& listed,
                            std::vector<BrokenWorktree>& broken) {
  for (const auto scope : {WorktreeScope::Agent, WorktreeScope::Project}) {
    const fs::path dir = kivery::tracked_root() / std::string(scope_dir_name(trailer_scope(scope)));
    std::error_code ec;
    std::vector<fs::path> folders;
    // With `ec`, a directory that cannot be opened gives an empty range instead of an exception,
    // so a store without projects/ simply adds no rows.
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
      std::error_code e;
      // The link itself is examined, so a symbolic link to a directory is not taken for a worktree
      // folder.
      if (!fs::is_directory(entry.symlink_status(e))) continue;
      if (!validate_id_chars(entry.path().filename().string())) continue;
      folders.push_back(entry.path());
    }
    // Directory order is unspecified; sorting keeps the rows the same from run to run.
    std::sort(folders.begin(), folders.end());
    for (const auto& folder : folders) {
      bool covered = false;
      for (const auto& path : listed) covered = covered || same_place(path, folder);
      if (covered) continue;
      const std::string name = folder.filename().string();
      const std::string branch = branch_name_for(trailer_scope(scope), name);
      broken.push_back({scope, name, branch, unlisted_problem(seed, folder, branch)});
    }
  }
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
  // Only a failure to start counts as missing git; a version query that times out or exits with an
  // error lets the later queries speak for themselves.
  if (auto probe = git::run_git({"--version"}, std::nullopt, STATUS_GIT_LIMIT);
      !probe && probe.error().kind == git::GitError::Kind::SpawnFailed) {
    status.git_missing = true;
    return status;
  }
  const fs::path seed = kivery::seed_path();
  std::error_code ec;
  if (!fs::exists(seed / "HEAD", ec)) return status;
  const std::string s = seed.native();

  auto list =
      git::run_git({"-C", s, "worktree", "list", "--porcelain"}, std::nullopt, STATUS_GIT_LIMIT);
  if (!list) status.list_error = list.error().message();
  std::vector<fs::path> listed;
  // A failed list is parsed as empty text: the loop does nothing, but the prune report below is
  // still asked for.
  for (const auto& entry : parse_worktree_porcelain(list ? *list : std::string())) {
    if (entry.bare) {
      status.worktrees.push_back({WorktreeScope::Bare, {}, {}, WorktreeState::clean()});
      continue;
    }
    // Recorded before the filters below, so a prunable or unmapped entry also covers its folder
    // and judge_unlisted_folders does not report it a second time.
    listed.emplace_back(entry.path);
    if (entry.prunable) {
      if (std::string name = last_component(entry.path); !name.empty()) {
        add_orphan(status.orphans, std::move(name));
      }
      continue;
    }
    auto mapped = entry.branch ? reverse_map_branch(*entry.branch) : std::nullopt;
    // A half-made worktree has no branch yet: its folder tells whose it is.
    if (!mapped) mapped = map_folder(fs::path(entry.path));
    if (!mapped) continue;
    // Built before the name is moved into a row. It is the branch the worktree should be on, which
    // the file check below compares against, even when only the folder told the owner.
    const std::string branch = branch_name_for(trailer_scope(mapped->first), mapped->second);
    const fs::path folder(entry.path);
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(folder, ec))) {
      // git leaves a locked entry unprunable even without its folder.
      status.broken.push_back(
          {mapped->first, std::move(mapped->second), branch,
           fmt::format("its folder is gone while its worktree entry stays locked ({})",
                       entry.locked && !entry.locked->empty() ? *entry.locked : "no reason")});
      continue;
    }
    // Must precede state_of: git run in a folder without a usable link could search the parent
    // directories and answer for another repository.
    if (auto fault = fault_in_files(seed, folder, branch)) {
      status.broken.push_back({mapped->first, std::move(mapped->second), branch, fault->problem});
      continue;
    }
    status.worktrees.push_back(
        {mapped->first, std::move(mapped->second), branch, state_of(entry.path)});
  }
  // Without a list `listed` is empty, and every folder would wrongly be reported as unlisted.
  if (list) judge_unlisted_folders(seed, listed, status.broken);

  // git writes the dry run's report to standard error.
  auto report = git::run_git_streams({"-C", s, "worktree", "prune", "--dry-run", "--verbose"},
                                     std::nullopt, STATUS_GIT_LIMIT);
  if (report) {
    // The added line feed keeps the last line of one stream from joining the first of the other.
    // Names already taken from prunable entries are dropped by add_orphan.
    for (auto& name : parse_prune_orphans(report->err + "\n" + report->out)) {
      add_orphan(status.orphans, std::move(name));
    }
  }
  status.seed_initialized = true;
  return status;
}

std::vector<RawWorktreeEntry> parse_worktree_porcelain(std::string_view text) {
  std::string unified;
  unified.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Blocks are split at "\n\n", which "\r\n\r\n" does not contain, so the line ends are unified
    // first. A lone "\r" stays.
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
      } else if (line == "locked") {
        // An empty string means locked without a reason, while an unset value means not locked.
        entry.locked = std::string();
      } else if (line.starts_with("locked ")) {
        entry.locked = std::string(line.substr(7));
      }
    }
    // Text ending in a blank line leaves an empty last block, which has no path and is dropped
    // here. Labels not matched above, such as "HEAD" and "detached", are ignored.
    if (has_path) entries.push_back(std::move(entry));
    if (end == std::string_view::npos) break;
    rest = rest.substr(end + 2);
  }
  return entries;
}

// Only the prefix and a non-empty rest are checked, not the characters of the name as in
// map_folder. "refs/heads/a-p-x" gives (Agent, "p-x"), since only the first prefix is removed.
std::optional<std::pair<WorktreeScope, std::string>> reverse_map_branch(std::string_view ref) {
  constexpr std::string_view kHeads = "refs/heads/";
  if (!ref.starts_with(kHeads)) return std::nullopt;
  const std::string_view rest = ref.substr(kHeads.size());
  if (rest.starts_with("a-")) {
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
    // In "Removing worktrees/bob: reason" the marker is at 9 and is 10 long, so the name starts at
    // 19 and ends before the colon, giving "bob".
    std::string_view name = line.substr(at + kMarker.size());
    std::size_t stop = 0;
    while (stop < name.size() && name[stop] != ':' && !is_blank(name[stop])) ++stop;
    if (stop > 0) names.emplace_back(name.substr(0, stop));
  }
  return names;
}

}  // namespace common::tracked
