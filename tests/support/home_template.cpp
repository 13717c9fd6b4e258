/*
 * Stores a finished home directory and produces copies of it at other paths. keep() copies the
 * home and the project state into a numbered folder, and records the original path, the build time
 * and the pids involved. usable() checks the time and the pids, and a caller must ask it first,
 * because restore() checks only that something is kept. restore() copies the tree, then replaces
 * the old path in its files, then refreshes git's indexes. Functions that can fail answer with a
 * message, and an empty optional means success.
 */
#include "support/home_template.h"

#include <algorithm>
#include <fstream>
#include <iterator>

#include "common/platform/process.h"
#include "support/child_process.h"

namespace testing_support {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A file no byte-wise rewrite may touch: a database, its log or index, or
// anything that is not plain text.
bool binary(const fs::path& path, const std::string& bytes) {
  const std::string name = path.filename().string();
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    const std::string s(suffix);
    if (name.size() >= s.size() && name.compare(name.size() - s.size(), s.size(), s) == 0)
      return true;
  }
  // The search from position 0 backwards matches only at the very start of the file, while a NUL
  // byte counts wherever it stands.
  return bytes.rfind("SQLite format 3", 0) == 0 || bytes.find('\0') != std::string::npos;
}

// `cp -a`: modes, times and links as they are.
std::optional<std::string> copy_tree(const fs::path& from, const fs::path& to) {
  ChildSpec spec;
  spec.program = "/bin/cp";
  spec.args = {"-a", "--", from.string(), to.string()};
  const RunResult run = run_child(spec);
  if (run.timed_out || !run.exit.exited || run.exit.code != 0)
    return "cp -a " + from.string() + " " + to.string() + " failed: " + run.err;
  return std::nullopt;
}

// The regular files under `dir` whose bytes hold `text`.
std::vector<fs::path> files_naming(const fs::path& dir, const std::string& text) {
  std::vector<fs::path> found;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    // is_regular_file follows links, so links are ruled out separately; a rewrite through one
    // would change its target, which may lie outside the copy.
    if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
    const auto bytes = read_whole(it->path());
    if (bytes && bytes->find(text) != std::string::npos) found.push_back(it->path());
  }
  return found;
}

// The number of entries a git index records (its header: "DIRC", the
// version, the count, each big-endian); nothing when it is no index.
std::optional<std::uint32_t> index_entries(const fs::path& index) {
  std::ifstream in(index, std::ios::binary);
  unsigned char header[12] = {};
  if (!in.read(reinterpret_cast<char*>(header), sizeof header)) return std::nullopt;
  if (std::string(reinterpret_cast<char*>(header), 4) != "DIRC") return std::nullopt;
  // Bytes 8 to 11 holding 0, 0, 1 and 2 give 256 + 2 = 258 entries.
  return (std::uint32_t{header[8]} << 24) | (std::uint32_t{header[9]} << 16) |
         (std::uint32_t{header[10]} << 8) | std::uint32_t{header[11]};
}

// The work trees under `home` with the index git keeps for each: a `.git`
// folder's, or the administrative folder a `.git` file names.
std::vector<std::pair<fs::path, fs::path>> work_trees(const fs::path& home) {
  std::vector<std::pair<fs::path, fs::path>> trees;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(home, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename() != ".git") continue;
    const fs::path tree = it->path().parent_path();
    if (it->is_directory(ec)) {
      trees.emplace_back(tree, it->path() / "index");
      // Nothing inside a .git folder is visited, so no work tree is looked for there.
      it.disable_recursion_pending();
      continue;
    }
    std::string link = read_whole(it->path()).value_or("");
    while (!link.empty() && (link.back() == '\n' || link.back() == '\r')) link.pop_back();
    // The prefix is 8 characters long, so "gitdir: /h/r/.git/worktrees/w" gives the index
    // /h/r/.git/worktrees/w/index.
    if (link.rfind("gitdir: ", 0) == 0)
      trees.emplace_back(tree, fs::path(link.substr(8)) / "index");
  }
  return trees;
}

}  // namespace

HomeTemplate::HomeTemplate(fs::path store) : store_(std::move(store)) {}

bool HomeTemplate::usable() const {
  if (!home_) return false;
  if (std::chrono::steady_clock::now() - built_ >= MAX_AGE) return false;
  return std::none_of(pids_.begin(), pids_.end(),
                      [](std::uint32_t pid) { return common::process::is_alive(pid); });
}

std::optional<std::string> HomeTemplate::keep(const fs::path& home, const fs::path& project_state,
                                              std::vector<std::uint32_t> pids) {
  // This must come before the number is raised, because drop() finds the old folder by the current
  // generation.
  drop();
  for (const auto& file : files_naming(home, home.string())) {
    const auto bytes = read_whole(file);
    if (bytes && binary(file, *bytes)) return file.string() + " names the home's path";
  }
  const fs::path kept = store_ / ("kept-" + std::to_string(++generation_));
  std::error_code ec;
  fs::create_directories(kept, ec);
  if (ec) return "cannot make " + kept.string() + ": " + ec.message();
  if (auto failed = copy_tree(home, kept / "home")) return failed;
  project_state_kept_ = fs::exists(project_state, ec);
  if (project_state_kept_) {
    if (auto failed = copy_tree(project_state, kept / "project")) return failed;
  }
  // Set only after both copies have succeeded, so a failed keep() leaves usable() false.
  home_ = home;
  pids_ = std::move(pids);
  // Zero entries are taken out so that usable() never asks whether pid 0 is alive.
  pids_.erase(std::remove(pids_.begin(), pids_.end(), 0u), pids_.end());
  built_ = std::chrono::steady_clock::now();
  return std::nullopt;
}

std::optional<std::string> HomeTemplate::restore(const fs::path& home,
                                                 const fs::path& project_state) const {
  if (!home_) return "no home is kept";
  const fs::path kept = store_ / ("kept-" + std::to_string(generation_));
  std::error_code ec;
  // cp would put the copy inside an existing directory instead of making it the home itself.
  if (fs::exists(home, ec)) return home.string() + " is there already";
  if (auto failed = copy_tree(kept / "home", home)) return failed;
  const std::string from = home_->string();
  const std::string to = home.string();
  for (const auto& file : files_naming(home, from)) {
    std::string bytes = read_whole(file).value_or("");
    // The search goes on behind the inserted path, since that may contain the old one. Replacing
    // /t/h by /t/h2 at position 0 continues at 5; starting again at 0 would match /t/h in the new
    // text without end.
    for (auto at = bytes.find(from); at != std::string::npos; at = bytes.find(from, at + to.size()))
      bytes.replace(at, from.size(), to);
    // Read before the file is truncated and put back after the write, so the rewrite does not make
    // the file look newer than the kept one.
    const auto when = fs::last_write_time(file, ec);
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << bytes;
    out.close();
    if (!out) return "cannot rewrite " + file.string();
    if (!ec) fs::last_write_time(file, when, ec);
  }
  // Runs after the path rewrite, because a worktree's .git file must already name the copy when
  // git follows it.
  for (const auto& [tree, index] : work_trees(home)) {
    if (index_entries(index).value_or(0) == 0) continue;
    ChildSpec git;
    git.program = "/usr/bin/env";
    git.args = {"git", "-C", tree.string(), "update-index", "-q", "--refresh"};
    const RunResult run = run_child(git);
    // Only a timeout or an end without an exit counts as failure; a non-zero exit code is
    // accepted.
    if (run.timed_out || !run.exit.exited)
      return "git update-index --refresh in " + tree.string() + " did not end: " + run.err;
  }
  // Removed even when no project state was kept, so that leftovers of an earlier run do not
  // survive. It also lets cp create the folder under its own name.
  fs::remove_all(project_state, ec);
  if (project_state_kept_) {
    if (auto failed = copy_tree(kept / "project", project_state)) return failed;
  }
  return std::nullopt;
}

void HomeTemplate::drop() {
  if (home_) {
    std::error_code ec;
    fs::remove_all(store_ / ("kept-" + std::to_string(generation_)), ec);
  }
  // The generation is not reset, so the next keep() gets a folder name not used before by this
  // object.
  home_.reset();
  pids_.clear();
  project_state_kept_ = false;
}

}  // namespace testing_support
