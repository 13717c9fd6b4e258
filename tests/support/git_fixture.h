// Test helpers around real git: run it for a test's own setup and checks
// (never through the code under test), and make small repositories. Every
// run drops the test's GIT_* variables and the system configuration and
// commits under a fixed identity, so what the test's HOME holds is the only
// user setting git sees.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace testing_support {

/// How one git run ended.
struct GitOutcome {
  int code = -1;
  std::string out;
  std::string err;
};

/// Runs `git -C dir args...`; a git that cannot start gives code -1.
GitOutcome git_run(const std::filesystem::path& dir, const std::vector<std::string>& args);

/// git_run that must succeed (a failure fails the test); its standard output
/// without the trailing line feeds.
std::string git_ok(const std::filesystem::path& dir, const std::vector<std::string>& args);

/// Creates `dir` as a repository on branch "main" with one commit whose
/// subject is `subject`; answers that commit's hash.
std::string make_repo(const std::filesystem::path& dir, const std::string& subject = "first");

/// Adds an empty commit with `subject` to the repository at `dir`; answers
/// its hash.
std::string add_commit(const std::filesystem::path& dir, const std::string& subject);

/// Writes `dir`/git: a script that runs the shell text `prelude`, then the
/// real git (the first on PATH now) with the arguments it got, and makes
/// git's own children (the checkout of a `worktree add` runs as `git reset
/// --hard`) come through the script too. Answers the PATH that puts it
/// first.
std::string git_wrapper_path(const std::filesystem::path& dir, const std::string& prelude);

/// Makes every lock file under `root` an hour old, as a killed git leaves
/// one for a user's next command: git's stale-lock handling then takes it.
void age_lock_files(const std::filesystem::path& root);

/// The current directory changed for the lifetime of the object.
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::filesystem::path& dir);
  ~ScopedCwd();
  ScopedCwd(const ScopedCwd&) = delete;
  ScopedCwd& operator=(const ScopedCwd&) = delete;

 private:
  std::filesystem::path saved_;
};

}  // namespace testing_support
