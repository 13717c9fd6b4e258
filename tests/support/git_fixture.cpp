/*
 * Runs the real git in a controlled environment and builds small repositories with it. The helpers
 * that make repositories and commits go through git_ok(), which goes through git_run(), so they
 * share one environment and one way to report failure. The rest shapes what git meets: a script
 * placed ahead of it on PATH, lock files with old times, and a current directory that is put back
 * at scope end.
 */
#include "support/git_fixture.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "common/platform/spawn.h"

namespace testing_support {

namespace fs = std::filesystem;

GitOutcome git_run(const fs::path& dir, const std::vector<std::string>& args) {
  common::spawn::EnvList env;
  // An inherited GIT_DIR or GIT_INDEX_FILE would take precedence over the repository that -C leads
  // to.
  for (auto& [name, value] : common::spawn::caller_environment()) {
    if (!name.starts_with("GIT_")) env.emplace_back(name, value);
  }
  env.emplace_back("GIT_CONFIG_NOSYSTEM", "1");
  env.emplace_back("GIT_AUTHOR_NAME", "Test Author");
  env.emplace_back("GIT_AUTHOR_EMAIL", "author@test.invalid");
  env.emplace_back("GIT_COMMITTER_NAME", "Test Author");
  env.emplace_back("GIT_COMMITTER_EMAIL", "author@test.invalid");
  std::vector<std::string> argv = {"-C", dir.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  auto run = common::spawn::spawn_capture_no_inherit("git", argv, env);
  if (!run) return GitOutcome{-1, "", run.error()};
  return GitOutcome{run->exit_code, run->out, run->err};
}

std::string git_ok(const fs::path& dir, const std::vector<std::string>& args) {
  GitOutcome r = git_run(dir, args);
  std::string shown;
  for (const auto& a : args) shown += " " + a;
  // A failed expectation does not stop the function, so the caller still gets whatever git
  // printed.
  EXPECT_EQ(r.code, 0) << "git" << shown << ": " << r.err;
  while (!r.out.empty() && (r.out.back() == '\n' || r.out.back() == '\r')) r.out.pop_back();
  return r.out;
}

std::string make_repo(const fs::path& dir, const std::string& subject) {
  fs::create_directories(dir);
  git_ok(dir, {"init", "-q", "-b", "main"});
  return add_commit(dir, subject);
}

std::string add_commit(const fs::path& dir, const std::string& subject) {
  git_ok(dir, {"commit", "-q", "--allow-empty", "-m", subject});
  return git_ok(dir, {"rev-parse", "HEAD"});
}

std::string git_wrapper_path(const fs::path& dir, const std::string& prelude) {
  const char* path = std::getenv("PATH");
  const std::string search = path ? path : "/usr/bin:/bin";
  fs::path real;
  std::istringstream dirs(search);
  for (std::string entry; std::getline(dirs, entry, ':');) {
    if (!entry.empty() && ::access((fs::path(entry) / "git").c_str(), X_OK) == 0) {
      // The script calls git by this path and not by name, since a search of the new PATH would
      // find the script again.
      real = fs::path(entry) / "git";
      break;
    }
  }
  EXPECT_FALSE(real.empty()) << "no git on PATH";
  fs::create_directories(dir);
  // The prelude runs in the script's own shell, so an `exit` in it keeps the real git from
  // running, and variables it exports reach git.
  std::ofstream(dir / "git") << "#!/bin/sh\n"
                             << prelude << "\nGIT_EXEC_PATH='" << dir.string()
                             << "'; export GIT_EXEC_PATH\nexec '" << real.string() << "' \"$@\"\n";
  fs::permissions(dir / "git", fs::perms::owner_all);
  // With `dir` /tmp/w and a PATH of /usr/bin:/bin, the answer is /tmp/w:/usr/bin:/bin.
  return dir.string() + ":" + search;
}

ScopedCwd::ScopedCwd(const fs::path& dir) : saved_(fs::current_path()) { fs::current_path(dir); }

ScopedCwd::~ScopedCwd() {
  std::error_code ec;
  // The error_code form keeps a saved directory that has since been removed from throwing out of
  // the destructor.
  fs::current_path(saved_, ec);
}

void age_lock_files(const fs::path& root) {
  std::error_code ec;
  const auto long_ago = fs::file_time_type::clock::now() - std::chrono::hours(1);
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == ".lock" && it->is_regular_file()) {
      fs::last_write_time(it->path(), long_ago, ec);
    }
  }
}

}  // namespace testing_support
