#include "common/tracked/git.h"

#include <fmt/core.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include "common/core/env.h"
#include "common/home/file_read.h"
#include "common/home/kivery.h"
#include "common/platform/atomic_write.h"
#include "common/platform/host.h"
#include "common/platform/private_fs.h"
#include "common/platform/spawn.h"
#include "common/text/utf8.h"

namespace common::git {

namespace fs = std::filesystem;

namespace {

/// Whose command a git child runs, which decides what reaches it.
enum class Purpose { Store, Question };

/// The caller's environment without any GIT_* variable, with the variables
/// every git child of ours gets.
spawn::EnvList git_environment(Purpose purpose) {
  spawn::EnvList env;
  for (auto& [name, value] : spawn::caller_environment()) {
    if (name.starts_with("GIT_") || name == "LC_ALL") continue;
    env.emplace_back(std::move(name), std::move(value));
  }
  env.emplace_back("LC_ALL", "C");
  env.emplace_back("GIT_TERMINAL_PROMPT", "0");
  if (purpose == Purpose::Store) {
    env.emplace_back("GIT_CONFIG_NOSYSTEM", "1");
    env.emplace_back("GIT_CONFIG_GLOBAL", "/dev/null");
    env.emplace_back("GIT_ATTR_NOSYSTEM", "1");
    env.emplace_back("GIT_PAGER", "cat");
    env.emplace_back("GIT_EDITOR", ":");
    env.emplace_back("GIT_SEQUENCE_EDITOR", ":");
  } else {
    // A stamp must never block or race the user's own git on index.lock.
    env.emplace_back("GIT_OPTIONAL_LOCKS", "0");
  }
  return env;
}

/// The limit a git child really gets. Test builds stretch every limit by
/// KIV_TEST_GIT_LIMIT_SCALE, so tests of what git answers do not fail on a
/// loaded machine; tests of the limit itself leave it unset.
std::chrono::milliseconds effective_limit(std::chrono::milliseconds limit) {
#ifdef KIV_TEST_SEAMS
  if (auto scale = env::get_non_empty("KIV_TEST_GIT_LIMIT_SCALE")) {
    const int factor = std::atoi(scale->c_str());
    if (factor > 1) return limit * factor;
  }
#endif
  return limit;
}

/// The valid UTF-8 text of `bytes`, invalid sequences replaced, trimmed.
std::string trimmed_text(std::string_view bytes) {
  return std::string(utf8::trim_white_space(utf8::to_lossy(bytes)));
}

/// A count git printed: decimal digits only, within 64 bits.
std::optional<std::uint64_t> parse_count(const std::optional<std::string>& answer) {
  if (!answer || answer->empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : *answer) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

/// A commit id we pass on: an abbreviated or full hash, nothing else (no
/// option, no revision expression).
bool is_commit_id(std::string_view id) {
  if (id.size() < 4 || id.size() > 64) return false;
  for (const char c : id) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

/// The last named component of `path` ("." components skipped), when it is
/// valid UTF-8; nothing for "." itself, "..", or the root.
std::optional<std::string> last_component(const fs::path& path) {
  std::optional<std::string> last;
  for (const auto& part : path) {
    const std::string& name = part.native();
    if (name.empty() || name == ".") continue;
    last = name;
  }
  if (!last || *last == ".." || *last == "/" || !utf8::is_valid(*last)) return std::nullopt;
  return last;
}

/// The current directory, or "." when it cannot be read.
fs::path current_dir() {
  std::error_code ec;
  fs::path dir = fs::current_path(ec);
  return ec ? fs::path(".") : dir;
}

std::atomic<bool> stamp_warning_printed{false};

/// Pins in front of every store command. The store's own configuration
/// (seed/config, a worktree's config.worktree and whatever they include)
/// may hold keys another user wrote while the home was open; a key given
/// with "-c" wins over every file. These are the keys that make git start a
/// program, or reach for one through a transport:
constexpr std::string_view kStorePins[] = {
    "core.fsmonitor=false",           // a monitor command run on every index read
    "core.hooksPath=/dev/null",       // every hook
    "core.sshCommand=false",          // ssh transport
    "core.pager=cat",                 // never a pager (and --no-pager)
    "core.editor=:",                  // kiv commits with -m; no editor
    "sequence.editor=:",              //
    "core.askPass=",                  // no password prompt program
    "credential.helper=",             // the empty value clears every helper
    "core.attributesFile=/dev/null",  // attributes come from the seed alone
    "core.sharedRepository=0600",     // what git adds to the store is the user's alone
    "commit.gpgSign=false",           // signing runs gpg.program
    "tag.gpgSign=false",              //
    "log.showSignature=false",        // verifying runs it too
    "gpg.program=false",              //
    "gpg.openpgp.program=false",      //
    "gpg.x509.program=false",         //
    "gpg.ssh.program=false",          //
    "gpg.ssh.defaultKeyCommand=",     //
    "diff.external=",                 // kiv runs no diff; empty: nothing to run
    "submodule.recurse=false",        // no submodule commands behind a checkout
    "protocol.allow=never",           // kiv fetches nothing: no transport at all,
    "protocol.file.allow=never",      // and a per-protocol key in the store
    "protocol.git.allow=never",       // cannot reopen one (ext:: runs any
    "protocol.ssh.allow=never",       // command)
    "protocol.http.allow=never",      //
    "protocol.https.allow=never",     //
    "protocol.ext.allow=never",       //
};
// Not pinned: aliases (git never lets one hide a command of its own, and
// kiv runs only git's own commands); keys git reads only from the system,
// global or command-line configuration, which store commands do not load
// (uploadpack.packObjectsHook, safe.directory).

/// The seed's info/attributes, the attribute source that wins over every
/// .gitattributes in a worktree: no path names a filter driver (clean,
/// smudge, process), a diff driver (command, textconv) or a merge driver,
/// whose programs are configuration keys with a name of the planter's
/// choosing that no "-c" can pin in advance. Diffs and merges stay git's
/// own built-in text ones ("diff" and "merge" set, never a name a
/// configuration could define a driver for), so a look at the
/// store's history with `git log -p` still shows its text.
constexpr std::string_view kStoreAttributes = "* -filter diff merge\n";

/// Puts kStoreAttributes in place in the home's seed when it exists and
/// holds anything else (or nothing). An error when the file cannot be made
/// ours: the store command must not run then.
Status pin_store_attributes() {
  const fs::path seed = kivery::seed_path();
  const auto head = private_fs::inspect(seed / "HEAD");
  if (!head.ok() || !head->exists) return {};
  const fs::path info = seed / "info";
  const fs::path file = info / "attributes";
  if (auto held = private_fs::read_own_file(file); held.ok() && *held == kStoreAttributes) {
    return {};
  }
  if (auto dir = private_fs::ensure_private_dir(info, "store attributes folder"); !dir.ok()) {
    return dir;
  }
  // Renamed over whatever is there: a link or another user's file is
  // replaced, never written through.
  return atomic_write::replace(file, kStoreAttributes, 0600, atomic_write::Flush::None);
}

/// Where a store command runs, given to git on its command line: a key of
/// the store's own configuration cannot move what is named there. Once a
/// home was open to others, a worktree's config.worktree (read as soon as
/// the seed's config sets extensions.worktreeConfig) may name another
/// core.worktree, and a `commondir` file another repository; a folder with
/// no `.git` of ours would have git look for one in the folders above.
struct StoreLocation {
  std::vector<std::string> args;  ///< --git-dir, and --work-tree for a worktree
  std::string common_dir;         ///< the seed, for GIT_COMMON_DIR
};

/// The folder a store command names with "-C" among its leading options.
std::optional<std::string> named_folder(const std::vector<std::string>& args) {
  for (std::size_t i = 0; i < args.size();) {
    if (args[i] == "-C") {
      if (i + 1 < args.size()) return args[i + 1];
      return std::nullopt;
    }
    if (args[i] == "-c") {
      i += 2;
    } else if (args[i].starts_with("--")) {
      ++i;
    } else {
      break;
    }
  }
  return std::nullopt;
}

/// The seed itself (bare: its commands touch no work tree) or one of its
/// worktrees, whose `.git` must name an entry of the seed's worktrees/;
/// anything else is refused as git refuses a folder outside a repository.
GitResult<StoreLocation> locate(const fs::path& folder) {
  const fs::path seed = fs::absolute(kivery::seed_path());
  const fs::path at = fs::absolute(folder);
  if (same_place(at, seed)) return StoreLocation{{"--git-dir=" + seed.native()}, seed.native()};
  const auto admin = linked_admin(at);
  if (!admin || admin->filename().empty() ||
      !same_place(admin->parent_path(), seed / "worktrees")) {
    return GitError{GitError::Kind::NonZeroExit,
                    "fatal: " + folder.string() + " is no worktree of the store\n"};
  }
  return StoreLocation{{"--git-dir=" + admin->native(), "--work-tree=" + at.native()},
                       seed.native()};
}

}  // namespace

bool same_place(const fs::path& a, const fs::path& b) {
  std::error_code ea, eb;
  const fs::path ca = fs::weakly_canonical(a, ea);
  const fs::path cb = fs::weakly_canonical(b, eb);
  if (ea || eb) return a.lexically_normal() == b.lexically_normal();
  return ca == cb;
}

std::optional<fs::path> linked_admin(const fs::path& folder) {
  const auto text = file_read::read_store_file(folder / ".git");
  if (!text) return std::nullopt;
  const std::string_view line = utf8::trim_white_space_end(*text);
  constexpr std::string_view kPrefix = "gitdir: ";
  if (!line.starts_with(kPrefix) || line.size() == kPrefix.size()) return std::nullopt;
  fs::path admin(line.substr(kPrefix.size()));
  return admin.is_absolute() ? admin : (folder / admin).lexically_normal();
}

std::string GitError::message() const {
  switch (kind) {
    case Kind::SpawnFailed:
      return "git: spawn failed (binary missing?)";
    case Kind::TimedOut:
      return "git: timed out";
    case Kind::NonZeroExit:
      return "git: nonzero exit: " + std::string(utf8::trim_white_space(detail));
    case Kind::Io:
      return "git: io error: " + detail;
  }
  return {};
}

GitResult<GitStreams> run_git_streams(const std::vector<std::string>& args,
                                      const std::optional<std::string>& input,
                                      std::chrono::milliseconds limit) {
  if (auto pinned = pin_store_attributes(); !pinned.ok()) {
    return GitError{GitError::Kind::Io, pinned.error()};
  }
  std::optional<StoreLocation> location;
  if (const auto folder = named_folder(args)) {
    auto found = locate(*folder);
    if (!found) return found.error();
    location = std::move(*found);
  }
  spawn::LimitedChild child;
  child.args = {"--no-pager"};
  for (const std::string_view pin : kStorePins) {
    child.args.emplace_back("-c");
    child.args.emplace_back(pin);
  }
  if (location) child.args.insert(child.args.end(), location->args.begin(), location->args.end());
  child.args.insert(child.args.end(), args.begin(), args.end());
  child.input = input;
  child.env = git_environment(Purpose::Store);
  if (location) child.env.emplace_back("GIT_COMMON_DIR", location->common_dir);
  child.limit = effective_limit(limit);
  spawn::no_console_window(child);

  const spawn::LimitedRun run = spawn::spawn_capture_limited("git", child);
  switch (run.end) {
    case spawn::LimitedRun::End::StartFailed:
      return GitError{GitError::Kind::SpawnFailed, {}};
    case spawn::LimitedRun::End::TimedOut:
      return GitError{GitError::Kind::TimedOut, {}};
    case spawn::LimitedRun::End::IoFailed:
      return GitError{GitError::Kind::Io, run.error};
    case spawn::LimitedRun::End::Exited:
      break;
  }
  if (run.output.exit_code != 0) {
    return GitError{GitError::Kind::NonZeroExit, utf8::to_lossy(run.output.err)};
  }
  return GitStreams{utf8::to_lossy(run.output.out), utf8::to_lossy(run.output.err)};
}

GitResult<std::string> run_git(const std::vector<std::string>& args,
                               const std::optional<std::string>& input,
                               std::chrono::milliseconds limit) {
  auto streams = run_git_streams(args, input, limit);
  if (!streams) return streams.error();
  return std::string(utf8::trim_white_space(streams->out));
}

namespace {

/// One stamp question: "git -C <dir>" with `args`, standard error and input
/// on /dev/null, within RUN_GIT_IN_LIMIT.
spawn::LimitedRun ask(const std::vector<std::string>& args, const fs::path& dir) {
  spawn::LimitedChild child;
  child.args = {
      "-C", dir.native(), "-c", "log.showSignature=false", "-c", "i18n.logOutputEncoding=UTF-8"};
  child.args.insert(child.args.end(), args.begin(), args.end());
  child.env = git_environment(Purpose::Question);
  child.err = spawn::Sink::Discard;
  child.limit = effective_limit(RUN_GIT_IN_LIMIT);
  spawn::no_console_window(child);
  return spawn::spawn_capture_limited("git", child);
}

/// A full commit hash: 40 or 64 lower-case hex digits.
bool is_full_hash(std::string_view text) {
  if (text.size() != 40 && text.size() != 64) return false;
  return text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

/// The lines of `text` split at "\n", each without a trailing "\r".
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    text = lf == std::string_view::npos ? std::string_view() : text.substr(lf + 1);
  }
  return lines;
}

/// How long a stamp of the current directory serves the same process again.
constexpr std::chrono::seconds kStampReuse{10};

struct RecentStamp {
  std::chrono::steady_clock::time_point taken;
  StampReading reading;
};

std::mutex recent_stamp_mutex;
// Made at the first stamp and never destroyed: a global's destructor runs
// at every exit, the hooks' included, which never take a stamp.
std::optional<RecentStamp>& recent_stamp() {
  static auto* stamp = new std::optional<RecentStamp>;
  return *stamp;
}

}  // namespace

std::optional<std::string> run_git_in(const std::vector<std::string>& args, const fs::path& dir) {
  const spawn::LimitedRun run = ask(args, dir);
  if (run.end != spawn::LimitedRun::End::Exited || run.output.exit_code != 0 ||
      !utf8::is_valid(run.output.out)) {
    return std::nullopt;
  }
  return std::string(utf8::trim_white_space(run.output.out));
}

std::string machine_name() {
  if (auto name = env::get_non_empty("COMPUTERNAME")) return *name;
  if (auto host = host::host_name()) {
    std::string name = trimmed_text(*host);
    if (!name.empty()) return name;
  }
  return "unknown";
}

std::string cap_subject_72(std::string_view text) {
  constexpr std::size_t kMax = 72;
  const std::string valid = utf8::to_lossy(text);
  const std::string_view line = utf8::trim_white_space(utf8::first_line(valid));
  if (utf8::scalar_count(line) <= kMax) return std::string(line);
  return std::string(utf8::prefix_scalars(line, kMax)) + "\u2026";
}

Stamp stamp() { return read_stamp().stamp; }

StampReading read_stamp() {
  const fs::path dir = current_dir();
  const auto now = std::chrono::steady_clock::now();
  {
    const std::lock_guard<std::mutex> hold(recent_stamp_mutex);
    const auto& recent = recent_stamp();
    if (recent && recent->reading.dir == dir && now - recent->taken < kStampReuse) {
      return recent->reading;
    }
  }
  StampReading fresh = read_stamp_at(dir);
  const std::lock_guard<std::mutex> hold(recent_stamp_mutex);
  recent_stamp() = RecentStamp{now, fresh};
  return fresh;
}

Stamp stamp_at(const fs::path& dir) { return read_stamp_at(dir).stamp; }

StampReading read_stamp_at(const fs::path& dir) {
  StampReading reading{dir, {}, HeadKind::Unknown, UpstreamKind::Unknown};
  Stamp& s = reading.stamp;
  s.machine = machine_name();
  // One question for the work tree, the top folder, the head, the branch
  // and the branch's upstream. git prints each answer in turn and stops at
  // the first it cannot give ("--" makes every name a revision, never a
  // file, and ends a complete answer): outside a repository it fails
  // without output; in a bare repository or a .git folder it answers
  // "false" and fails; in a repository without commits it fails on HEAD;
  // on a detached head, or a branch without an upstream (or whose upstream
  // is gone), it fails on the upstream alone. The second
  // "--is-inside-work-tree" marks where the top folder, which may hold a
  // line feed, ends.
  const spawn::LimitedRun run =
      ask({"rev-parse", "--is-inside-work-tree", "--show-toplevel", "--is-inside-work-tree", "HEAD",
           "--abbrev-ref", "HEAD", "@{upstream}", "--"},
          dir);
  const bool ran = run.end == spawn::LimitedRun::End::Exited;
  std::optional<std::string> top;
  bool has_upstream = false;
  if (ran && utf8::is_valid(run.output.out)) {
    const bool ok = run.output.exit_code == 0;
    const std::string_view text = utf8::trim_white_space_end(run.output.out);
    std::vector<std::string_view> lines = split_lines(text);
    const bool complete = ok && !lines.empty() && lines.back() == "--";
    if (complete) lines.pop_back();
    const std::size_t n = lines.size();
    const bool in_work_tree = n > 0 && lines.front() == "true";
    // True when `after` answers follow the marker behind the top folder.
    const auto marked = [&](std::size_t after) {
      return in_work_tree && n >= after + 3 && lines[n - after - 1] == "true";
    };
    // Head, branch and upstream; or head and branch, git having failed on
    // the upstream (or, when it still completed, found its short name
    // ambiguous and left it out).
    const std::size_t answers =
        complete && marked(3) && is_full_hash(lines[n - 3]) && !lines[n - 2].empty() ? 3
        : marked(2) && is_full_hash(lines[n - 2]) && !lines[n - 1].empty()           ? 2
                                                                                     : 0;
    if (answers > 0) {
      const std::string_view marker = lines[n - answers - 1];
      const auto top_begin = static_cast<std::size_t>(lines[1].data() - text.data());
      const auto top_end = static_cast<std::size_t>(marker.data() - text.data()) - 1;
      top = std::string(text.substr(top_begin, top_end - top_begin));
      s.head_sha = std::string(lines[n - answers]);
      s.branch = std::string(lines[n - answers + 1]);
      reading.head = *s.branch == "HEAD" ? HeadKind::Detached : HeadKind::OnBranch;
      has_upstream = answers == 3;
      if (answers == 2 && !ok) reading.upstream = UpstreamKind::None;
    } else if (in_work_tree && n > 1 && !lines[1].empty()) {
      top = std::string(lines[1]);
      if (!ok && marked(0)) reading.head = HeadKind::NoHead;
    } else if (!ok && run.output.out.empty()) {
      reading.head = HeadKind::NoRepository;
    }
  }
  if (auto name = top ? last_component(fs::path(*top)) : std::nullopt) {
    s.project = std::move(*name);
  } else if (auto own = last_component(dir)) {
    s.project = std::move(*own);
  } else {
    s.project = "unknown";
  }
  if (s.head_sha) {
    // With an upstream, the subject's question also shows whether the
    // upstream is the head itself: git shows a commit named twice once.
    bool asked = false;
    if (has_upstream) {
      const spawn::LimitedRun log = ask(
          {"log", "--no-walk=unsorted", "--format=%H%n%s", *s.head_sha, "@{upstream}", "--"}, dir);
      if (log.end == spawn::LimitedRun::End::Exited && log.output.exit_code == 0) {
        const std::vector<std::string_view> shown = split_lines(log.output.out);
        if (shown.size() >= 2 && shown[0] == *s.head_sha) {
          asked = true;
          if (utf8::is_valid(shown[1])) {
            s.head_subject = cap_subject_72(utf8::trim_white_space(shown[1]));
          }
          if (shown.size() == 2 || shown[2] == *s.head_sha) reading.upstream = UpstreamKind::AtHead;
        }
      }
    }
    if (!asked) {
      if (auto subject = run_git_in({"log", "-1", "--format=%s", *s.head_sha}, dir)) {
        s.head_subject = cap_subject_72(*subject);
      }
    }
  }
  // A folder outside any repository, or a repository without commits, is
  // no trouble of git's: only a git that could not start or answer in time
  // is worth the warning.
  if (!ran && !stamp_warning_printed.exchange(true)) {
    fmt::print(stderr, "{}\n", STAMP_WARNING);
    std::fflush(stderr);
  }
  return reading;
}

std::optional<std::uint64_t> commits_since(std::string_view commit) {
  return commits_since_in(current_dir(), commit);
}

std::optional<std::uint64_t> commits_since_in(const fs::path& dir, std::string_view commit) {
  if (!is_commit_id(commit)) return std::nullopt;
  return parse_count(
      run_git_in({"rev-list", "--count", "--end-of-options", std::string(commit) + "..HEAD"}, dir));
}

std::optional<std::uint64_t> commits_since(const StampReading& here, std::string_view commit) {
  if (!is_commit_id(commit)) return std::nullopt;
  switch (here.head) {
    case HeadKind::NoRepository:
    case HeadKind::NoHead:
      return std::nullopt;
    case HeadKind::Detached:
    case HeadKind::OnBranch:
      // Nothing lies between a commit and itself.
      if (here.stamp.head_sha == commit) return 0;
      break;
    case HeadKind::Unknown:
      break;
  }
  return commits_since_in(here.dir, commit);
}

std::optional<std::uint64_t> commits_unpulled() { return commits_unpulled_in(current_dir()); }

std::optional<std::uint64_t> commits_unpulled(const StampReading& here) {
  switch (here.head) {
    case HeadKind::NoRepository:
    case HeadKind::NoHead:
    case HeadKind::Detached:  // only a branch has an upstream
      return std::nullopt;
    case HeadKind::OnBranch:
      if (here.upstream == UpstreamKind::None) return std::nullopt;
      // Nothing of a commit is missing from itself.
      if (here.upstream == UpstreamKind::AtHead) return 0;
      break;
    case HeadKind::Unknown:
      break;
  }
  return commits_unpulled_in(here.dir);
}

std::optional<std::uint64_t> commits_unpulled_in(const fs::path& dir) {
  return parse_count(run_git_in({"rev-list", "--count", "HEAD..@{upstream}"}, dir));
}

}  // namespace common::git
