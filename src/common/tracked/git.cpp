#include "common/tracked/git.h"

#include <fmt/core.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include "common/env.h"
#include "common/platform/host.h"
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

}  // namespace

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
  spawn::LimitedChild child;
  child.args = {"-c", "core.hooksPath=/dev/null", "-c", "commit.gpgSign=false"};
  child.args.insert(child.args.end(), args.begin(), args.end());
  child.input = input;
  child.env = git_environment(Purpose::Store);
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
  fs::path dir;
  std::chrono::steady_clock::time_point taken;
  Stamp stamp;
};

std::mutex recent_stamp_mutex;
std::optional<RecentStamp> recent_stamp;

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

std::optional<std::string> repo_toplevel_name(const fs::path& dir) {
  const auto top = run_git_in({"rev-parse", "--show-toplevel"}, dir);
  if (!top) return std::nullopt;
  return last_component(fs::path(*top));
}

std::string cap_subject_72(std::string_view text) {
  constexpr std::size_t kMax = 72;
  const std::string valid = utf8::to_lossy(text);
  const std::string_view line = utf8::trim_white_space(utf8::first_line(valid));
  if (utf8::scalar_count(line) <= kMax) return std::string(line);
  return std::string(utf8::prefix_scalars(line, kMax)) + "\u2026";
}

Stamp stamp() {
  const fs::path dir = current_dir();
  const auto now = std::chrono::steady_clock::now();
  {
    const std::lock_guard<std::mutex> hold(recent_stamp_mutex);
    if (recent_stamp && recent_stamp->dir == dir && now - recent_stamp->taken < kStampReuse) {
      return recent_stamp->stamp;
    }
  }
  Stamp fresh = stamp_at(dir);
  const std::lock_guard<std::mutex> hold(recent_stamp_mutex);
  recent_stamp = RecentStamp{dir, now, fresh};
  return fresh;
}

Stamp stamp_at(const fs::path& dir) {
  Stamp s;
  s.machine = machine_name();
  // One question for the top folder, the head and the branch. Outside a
  // repository git fails at once without output; in a repository without
  // commits it still prints the top folder before failing on HEAD.
  const spawn::LimitedRun run =
      ask({"rev-parse", "--show-toplevel", "HEAD", "--abbrev-ref", "HEAD"}, dir);
  const bool ran = run.end == spawn::LimitedRun::End::Exited;
  std::optional<std::string> top;
  if (ran && utf8::is_valid(run.output.out)) {
    const std::string_view text = utf8::trim_white_space_end(run.output.out);
    const std::vector<std::string_view> lines = split_lines(text);
    const std::size_t n = lines.size();
    if (run.output.exit_code == 0 && n >= 3 && is_full_hash(lines[n - 2]) &&
        !lines[n - 1].empty()) {
      s.head_sha = std::string(lines[n - 2]);
      s.branch = std::string(lines[n - 1]);
      // Everything before the hash: a top folder may hold a line feed.
      top = std::string(
          text.substr(0, static_cast<std::size_t>(lines[n - 2].data() - text.data()) - 1));
    } else if (n > 0 && !lines.front().empty()) {
      top = std::string(lines.front());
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
    if (auto subject = run_git_in({"log", "-1", "--format=%s", *s.head_sha}, dir)) {
      s.head_subject = cap_subject_72(*subject);
    }
  }
  // A folder outside any repository, or a repository without commits, is
  // no trouble of git's: only a git that could not start or answer in time
  // is worth the warning.
  if (!ran && !stamp_warning_printed.exchange(true)) {
    fmt::print(stderr, "{}\n", STAMP_WARNING);
    std::fflush(stderr);
  }
  return s;
}

std::optional<std::uint64_t> commits_since(std::string_view commit) {
  return commits_since_in(current_dir(), commit);
}

std::optional<std::uint64_t> commits_since_in(const fs::path& dir, std::string_view commit) {
  if (!is_commit_id(commit)) return std::nullopt;
  return parse_count(
      run_git_in({"rev-list", "--count", "--end-of-options", std::string(commit) + "..HEAD"}, dir));
}

std::optional<std::uint64_t> commits_unpulled() { return commits_unpulled_in(current_dir()); }

std::optional<std::uint64_t> commits_unpulled_in(const fs::path& dir) {
  return parse_count(run_git_in({"rev-list", "--count", "HEAD..@{upstream}"}, dir));
}

}  // namespace common::git
