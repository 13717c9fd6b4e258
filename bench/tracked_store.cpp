// What the tracked store costs against plain git doing the same work:
//   first use on an empty home: ensure_agent_worktree and one one-file
//     commit_agent_payload, against a shell script running the seed
//     commands, `worktree add`, `add` and `commit` with plain git;
//   one commit on an existing worktree, against plain `git add` + `git
//     commit`; and the parts of ours: the migration scan, the stamp, and
//     the `worktree prune` a worktree creation runs.
// Each pair is timed in alternation so a change in load weighs on both.
// Built with -DKIV_BUILD_BENCH=ON as build-bench/bench/tracked_store; run by
// hand: tracked_store [first-use runs] [commit runs]
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "common/tracked/git.h"
#include "common/tracked/tracked_commit.h"
#include "common/tracked/tracked_migrate.h"
#include "common/tracked/tracked_worktree.h"
#include "median_timer.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

/// Runs a program to its end, output discarded: the least a runner can do.
void run(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) std::abort();
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

void write(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }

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

const char* kScript = R"(set -e
S="$1/seed"
git init -q --bare "$S"
git -C "$S" config gc.worktreePruneExpire never
git -C "$S" config core.autocrlf false
git -C "$S" config core.eol lf
T=$(git -C "$S" hash-object -t tree --stdin </dev/null)
C=$(git -C "$S" -c user.name=nuq-bootstrap -c user.email=nuq-bootstrap@localhost commit-tree "$T" -m "init: tracked seed")
git -C "$S" update-ref refs/heads/main "$C"
git -C "$S" symbolic-ref HEAD refs/heads/main
git -C "$S" worktree add -q ../agents/bench -b a-bench main
echo first > "$1/agents/bench/live_context.md"
git -C "$1/agents/bench" add live_context.md
git -C "$1/agents/bench" -c user.name=nuq-bootstrap -c user.email=nuq-bootstrap@localhost commit -q -m "context-save: bench live_context"
)";

void print_load(const char* when) {
  std::printf("%s", when);
  std::fflush(stdout);
  std::system("cut -d' ' -f1-3 /proc/loadavg");
}

}  // namespace

int main(int argc, char** argv) {
  const int first_runs = argc > 1 ? std::atoi(argv[1]) : 20;
  const int commit_runs = argc > 2 ? std::atoi(argv[2]) : 50;
  std::string tmpl = (fs::temp_directory_path() / "kiv-bench-tracked-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return 1;
  const fs::path root = tmpl;
  const fs::path script = root / "first-use.sh";
  write(script, kScript);
  fs::create_directories(root / "cwd");
  fs::current_path(root / "cwd");  // stamps outside any repository, as most hooks run
  ::unsetenv("COMPUTERNAME");

  std::printf("first-use runs: %d, commit runs: %d\n", first_runs, commit_runs);
  print_load("load before: ");

  int n = 0;
  auto fresh_home = [&] {
    const fs::path home = root / ("home" + std::to_string(n++));
    ::setenv("NUQ_HOME", home.c_str(), 1);
    return home;
  };
  const auto [first_ours, first_plain] = paired_medians(
      first_runs,
      [&] {
        fresh_home();
        const auto dir = common::tracked::ensure_agent_worktree("bench");
        if (!dir) std::abort();
        write(*dir / "live_context.md", "first\n");
        if (!common::tracked::commit_agent_payload("bench", {"live_context.md"},
                                                   "context-save: bench live_context")) {
          std::abort();
        }
      },
      [&] {
        const fs::path tracked = fresh_home() / "psyches" / "tracked";
        fs::create_directories(tracked);
        run({"sh", script.string(), tracked.string()});
      });

  // One existing store for the rest.
  const fs::path home = fresh_home();
  const auto dir = common::tracked::ensure_agent_worktree("bench");
  if (!dir) return 1;
  const std::string wt = dir->string();
  int k = 0;
  const auto [commit_ours, commit_plain] = paired_medians(
      commit_runs,
      [&] {
        write(*dir / "live_context.md", "ours " + std::to_string(k++) + "\n");
        if (!common::tracked::commit_agent_payload("bench", {"live_context.md"}, "s")) std::abort();
      },
      [&] {
        write(*dir / "live_context.md", "plain " + std::to_string(k++) + "\n");
        run({"git", "-C", wt, "add", "--", "live_context.md"});
        run({"git", "-C", wt, "-c", "user.name=b", "-c", "user.email=b@b", "commit", "-q", "-m",
             "s"});
      });
  const double scan = median_us(commit_runs, [] { (void)common::tracked::migrate_legacy(true); });
  const double stamp = median_us(commit_runs, [] { (void)common::git::stamp(); });
  const std::string seed = (home / "psyches" / "tracked" / "seed").string();
  const double prune = median_us(commit_runs, [&] {
    run({"git", "-C", seed, "worktree", "prune"});
  });

  std::printf("%-44s %9.0f us   plain git %9.0f us\n", "first use (seed, worktree, 1 commit)",
              first_ours, first_plain);
  std::printf("%-44s %9.0f us   plain git %9.0f us\n", "commit on an existing worktree",
              commit_ours, commit_plain);
  std::printf("%-44s %9.0f us\n", "  of which the stamp (4 git questions)", stamp);
  std::printf("%-44s %9.1f us\n", "  of which the migration scan", scan);
  std::printf("%-44s %9.0f us\n", "worktree prune (only when creating)", prune);
  print_load("load after: ");
  fs::current_path(root.parent_path());
  fs::remove_all(root);
  return 0;
}
