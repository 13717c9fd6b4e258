// What a provenance stamp and one git run cost, against the floor of the
// same git processes started back to back with nothing around them:
//   stamp_at inside a repository and outside any, median of many runs,
//     against the stamp's four git questions run by posix_spawn + waitpid;
//   run_git({"--version"}) against a bare spawn-and-wait of git --version.
// Built with -DKIV_BUILD_BENCH=ON as build-bench/bench/git_stamp; run by hand:
//   git_stamp [runs]
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "common/tracked/git.h"
#include "median_timer.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

/// Runs git with `args`, standard output read to its end, standard error on
/// /dev/null, and waits: the least any runner can do.
void bare_git(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  std::string git = "git";
  argv.push_back(git.data());
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  int out[2];
  if (::pipe(out) != 0) std::abort();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  pid_t pid = 0;
  if (posix_spawnp(&pid, "git", &actions, nullptr, argv.data(), environ) != 0) std::abort();
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  char buf[4096];
  while (::read(out[0], buf, sizeof buf) > 0) {
  }
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

void four_questions(const fs::path& dir) {
  const std::string d = dir.string();
  bare_git({"-C", d, "rev-parse", "--show-toplevel"});
  bare_git({"-C", d, "rev-parse", "HEAD"});
  bare_git({"-C", d, "rev-parse", "--abbrev-ref", "HEAD"});
  bare_git({"-C", d, "log", "-1", "--pretty=%s"});
}

int sh(const std::string& command) { return std::system(command.c_str()); }

/// Medians of `a` and `b` timed in alternation, so a change in the
/// machine's load weighs on both alike.
std::pair<double, double> paired_medians(int runs, const std::function<void()>& a,
                                         const std::function<void()>& b) {
  std::vector<double> ta, tb;
  for (int i = 0; i < runs; ++i) {
    ta.push_back(median_us(1, a));
    tb.push_back(median_us(1, b));
  }
  std::sort(ta.begin(), ta.end());
  std::sort(tb.begin(), tb.end());
  return {ta[ta.size() / 2], tb[tb.size() / 2]};
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 200;
  std::string tmpl = (fs::temp_directory_path() / "kiv-bench-git-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return 1;
  const fs::path root = tmpl;
  const fs::path repo = root / "repo";
  const fs::path outside = root / "outside";
  fs::create_directories(repo / "sub");
  fs::create_directories(outside);
  if (sh("cd '" + repo.string() +
         "' && git init -q -b main && git -c user.name=b -c user.email=b@b commit -q "
         "--allow-empty -m 'bench subject'") != 0) {
    return 1;
  }

  std::printf("runs per figure: %d; load now: ", runs);
  std::fflush(stdout);
  sh("cut -d' ' -f1-3 /proc/loadavg");

  const auto [in_repo, in_floor] = paired_medians(
      runs, [&] { (void)common::git::stamp_at(repo / "sub"); },
      [&] { four_questions(repo / "sub"); });
  const auto [out_repo, out_floor] = paired_medians(
      runs, [&] { (void)common::git::stamp_at(outside); }, [&] { four_questions(outside); });
  const auto [version, version_floor] = paired_medians(
      runs,
      [&] { (void)common::git::run_git({"--version"}, std::nullopt, std::chrono::seconds(5)); },
      [&] { bare_git({"--version"}); });

  std::printf("%-36s %9.0f us   floor (4 bare git runs) %9.0f us\n", "stamp, inside a repository",
              in_repo, in_floor);
  std::printf("%-36s %9.0f us   floor (4 bare git runs) %9.0f us\n",
              "stamp, outside any repository", out_repo, out_floor);
  std::printf("%-36s %9.0f us   floor (bare spawn+wait) %9.0f us\n", "run_git --version", version,
              version_floor);
  std::printf("load after: ");
  std::fflush(stdout);
  sh("cut -d' ' -f1-3 /proc/loadavg");
  fs::remove_all(root);
  return 0;
}
