// Running git, and the provenance stamp built from its answers.
//
// Two runners start every git child of the system. `run_git` serves the
// tracked store and the doctor: it answers git's output or a GitError, under
// a limit the caller picks. `run_git_in` asks a question about the user's
// repository for a stamp: 500 ms, and an answer only when git succeeds with
// UTF-8 text. Neither runner goes through a shell, and neither lets the
// caller's git settings in where they do not belong:
// - every git child gets the caller's environment without any GIT_*
//   variable (a GIT_DIR or GIT_INDEX_FILE left by a hook would redirect it),
//   plus LC_ALL=C (git's messages are matched by their text) and
//   GIT_TERMINAL_PROMPT=0 (nobody is there to answer);
// - store commands also drop the system and user configuration, and pin
//   on their command line every key of the store's own configuration that
//   would make git start a program (hooks, fsmonitor, pager, editor,
//   credential helper, signing, transports); the seed's info/attributes,
//   rewritten by kiv before each store command, names no filter, diff or
//   merge driver. Their git directory, common directory and work tree are
//   given on the command line, never found through the store's files. A
//   store's configuration written by someone else (a home once open to
//   others) so runs nothing as the user and moves no command elsewhere;
// - stamp questions keep the user's configuration (safe.directory matters
//   there), take no optional lock in the user's repository, and never print
//   signatures.
// A git that outlives its limit is killed with the helpers it started (see
// spawn.h); nothing outlives a call.
//
// A Stamp is the provenance of a message or commit: machine, project and,
// inside a repository, branch, head hash and head subject. A stamp of the
// current directory serves one process for a few seconds; any other is
// asked afresh. It renders as EVENT attributes, commit trailers or
// front-matter lines.
//
// Concurrency: calls share only the once-per-process stamp warning (an
// atomic exchange) and the current directory's recent stamp (a mutex); any
// thread may call anything here.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/result.h"

namespace common::git {

/// The fixed limit of every stamp question.
inline constexpr std::chrono::milliseconds RUN_GIT_IN_LIMIT{500};

/// Printed once per process, on the first stamp without a head hash.
inline constexpr std::string_view STAMP_WARNING =
    "WARNING: git unavailable / timed out (>500ms); stamping machine+project only";

// ---------------------------------------------------------------------------
// Runners

/// The error of `run_git`.
struct GitError {
  enum class Kind {
    SpawnFailed,  ///< git could not be started (not on the PATH)
    TimedOut,     ///< the limit passed; whatever git wrote is discarded
    NonZeroExit,  ///< git failed; `detail` is its standard error, untrimmed
    Io,           ///< waiting or reading failed; `detail` is that error's text
  };
  Kind kind = Kind::SpawnFailed;
  std::string detail;

  /// "git: spawn failed (binary missing?)", "git: timed out",
  /// "git: nonzero exit: <stderr trimmed>" or "git: io error: <error>".
  std::string message() const;
  bool operator==(const GitError&) const = default;
};

template <typename T>
using GitResult = Result<T, GitError>;

/// Runs git with `args` (after "git" and the store's safety options), with
/// `input` written to its standard input (nothing: /dev/null), under
/// `limit` for the whole call. Success gives standard output with invalid
/// UTF-8 replaced by U+FFFD, trimmed of white space; a failing git gives
/// NonZeroExit with its standard error decoded the same way. A passed limit
/// gives TimedOut even when git had already exited.
///
/// A store command names its folder with "-C <folder>" among its leading
/// options: the seed, or a worktree whose `.git` names an entry of the
/// seed's worktrees/. Git is then given that git directory (with the seed
/// as its common directory) and work tree on its command line; any other
/// folder answers NonZeroExit without running git.
///
/// Test builds (KIV_TEST_SEAMS) multiply the limits of both runners by
/// KIV_TEST_GIT_LIMIT_SCALE when it is set to a number above 1.
GitResult<std::string> run_git(const std::vector<std::string>& args,
                               const std::optional<std::string>& input,
                               std::chrono::milliseconds limit);

/// The administrative entry `<folder>/.git` names ("gitdir: <path>"), as an
/// absolute path; nothing when `.git` is missing or no such link.
std::optional<std::filesystem::path> linked_admin(const std::filesystem::path& folder);

/// True when both paths name the same place, links resolved as far as the
/// paths exist.
bool same_place(const std::filesystem::path& a, const std::filesystem::path& b);

/// Both output streams of a successful git run, each decoded as UTF-8 with
/// invalid sequences replaced by U+FFFD, untrimmed.
struct GitStreams {
  std::string out;
  std::string err;
};

/// run_git, answering both streams of a successful run as they came: for
/// reports git writes to standard error (a prune's dry run) and for output
/// whose exact bytes matter (a file's committed content).
GitResult<GitStreams> run_git_streams(const std::vector<std::string>& args,
                                      const std::optional<std::string>& input,
                                      std::chrono::milliseconds limit);

/// Runs "git -C <dir>" with `args`, standard error and input on /dev/null,
/// within RUN_GIT_IN_LIMIT. Answers the trimmed standard output only when git
/// started, succeeded in time and wrote valid UTF-8.
std::optional<std::string> run_git_in(const std::vector<std::string>& args,
                                      const std::filesystem::path& dir);

// ---------------------------------------------------------------------------
// Provenance stamp

struct Stamp {
  std::string machine;  ///< never empty
  /// The repository's top folder name; outside one the stamped folder's own
  /// name; "unknown" when neither is known.
  std::string project;
  std::optional<std::string> branch;        ///< the current branch's short name
  std::optional<std::string> head_sha;      ///< the full hash of HEAD
  std::optional<std::string> head_subject;  ///< HEAD's subject, cap_subject_72
  bool operator==(const Stamp&) const = default;
};

/// What the stamp's git run showed of the repository beyond the stamp's
/// fields: enough to know, without another run, when a commit count has no
/// answer or a known one.
enum class HeadKind {
  Unknown,       ///< git gave no plain answer: not started, too slow, a bare
                 ///< repository or a .git folder, output that is not UTF-8
  NoRepository,  ///< no repository holds the directory
  NoHead,        ///< a work tree whose HEAD names no commit (no commits yet)
  Detached,      ///< HEAD is a commit, not a branch
  OnBranch,      ///< HEAD is a branch with a commit
};

/// What the stamp's git runs showed of the branch's upstream.
enum class UpstreamKind {
  Unknown,  ///< not shown, or another commit than the head: only a count tells
  None,     ///< the branch has none, or its upstream branch is gone
  AtHead,   ///< the upstream is the head's own commit
};

/// A stamp with the directory it was taken of and what git showed there.
struct StampReading {
  std::filesystem::path dir;
  Stamp stamp;
  HeadKind head = HeadKind::Unknown;
  UpstreamKind upstream = UpstreamKind::Unknown;
};

/// The stamp of the current directory (of "." when it cannot be read), as
/// stamp_at takes it. A process asks once: the stamp serves again for the
/// same directory for a few seconds (a command's envelope, context file and
/// commit carry one provenance), while a long-running process gets a fresh
/// one for each later event.
Stamp stamp();

/// stamp(), with what its git run showed (one reading serves as long as the
/// stamp does).
StampReading read_stamp();

/// The stamp of `dir`, asked afresh. Never fails. At most two git runs: one
/// for whether the folder is in a work tree, the top folder, head hash,
/// branch and whether the branch has an upstream together, and one for the
/// head's subject when there is a head (with the upstream's commit when
/// there is one). Outside any repository the git fields are absent and the
/// project is the folder's own name; in a repository without commits only
/// the project comes from git. The first stamp of the process whose git
/// could not start or answer within its limit prints STAMP_WARNING on
/// standard error.
Stamp stamp_at(const std::filesystem::path& dir);

/// stamp_at, with what its git run showed.
StampReading read_stamp_at(const std::filesystem::path& dir);

/// COMPUTERNAME when set, UTF-8 and not empty (untrimmed); else the host
/// name, lossily decoded and trimmed, when not empty; else "unknown".
std::string machine_name();

/// The first line of `text`, trimmed, cut to 72 characters (Unicode scalar
/// values) with "…" after a cut; always valid UTF-8.
std::string cap_subject_72(std::string_view text);

/// Commits in HEAD since `commit` in the current directory (or ".").
std::optional<std::uint64_t> commits_since(std::string_view commit);

/// Commits in HEAD of `dir` since `commit`. The commit must be 4 to 64 hex
/// digits (it comes from a file an agent can edit); anything else answers
/// nothing without running git.
std::optional<std::uint64_t> commits_since_in(const std::filesystem::path& dir,
                                              std::string_view commit);

/// commits_since_in for the directory of `here`, answering without a git run
/// what the reading already tells: nothing outside a repository or without
/// a head (git could not count), 0 for the head's own hash.
std::optional<std::uint64_t> commits_since(const StampReading& here, std::string_view commit);

/// Commits on the upstream branch not yet in HEAD, in the current directory.
std::optional<std::uint64_t> commits_unpulled();

/// Commits on the upstream branch not yet in HEAD of `dir`; nothing when
/// the branch has no upstream.
std::optional<std::uint64_t> commits_unpulled_in(const std::filesystem::path& dir);

/// commits_unpulled_in for the directory of `here`, answering without a git
/// run what the reading already tells: nothing where there is no upstream
/// to ask about (outside a repository, without a head, on a detached head,
/// on a branch without one), 0 when the upstream is the head.
std::optional<std::uint64_t> commits_unpulled(const StampReading& here);

// ---------------------------------------------------------------------------
// Renderings. Fields always go in the order machine, project, branch,
// head_sha, head_subject; the last three only when present. None reads
// anything but its arguments.

/// Which commit trailers a commit gets: Agent includes the Project trailer.
enum class TrailerScope { Agent, Project };

/// ` machine="…" project="…"` and so on: each attribute preceded by a blank,
/// values escaped by event_attr_escape. A line end in a value is written as
/// a blank, so the attributes never split an EVENT line.
std::string event_attrs(const Stamp& stamp);

/// "Machine: …", "Project: …" (Agent only), "Branch: …", "Head-SHA: …",
/// "Head-Subject: …", joined by "\n", no line end after the last; each
/// value through trailer_value.
std::string commit_trailers(const Stamp& stamp, TrailerScope scope);

/// "---\n", "machine: …\n" and the rest through yaml_quote, "---\n". A line
/// end in a value is written as a blank, so a value never adds a line.
std::string yaml_frontmatter(const Stamp& stamp);

/// `value` in double quotes (backslashes doubled, then quotes escaped) when
/// it holds ":", "#" or a double quote, or begins or ends with a space;
/// otherwise unchanged.
std::string yaml_quote(std::string_view value);

/// The first line of `value` (a CR before its LF dropped) without white
/// space at its end; leading white space stays.
std::string trailer_value(std::string_view value);

}  // namespace common::git
