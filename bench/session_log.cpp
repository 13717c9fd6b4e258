// What a session row costs: append_session_entry on an existing agent
// worktree (the psyche wrapper pays it after every turn of its psyche),
// against the floor of two `git worktree prune` runs in the seed, timed in
// alternation so a change in load weighs on both. The log holds ROWS rows
// of other sessions first (a wrapper's log grows by one row per session
// between seals); each timed append refreshes one of them in place.
//
// Also the setup of the doctor benchmark (bench/doctor_bench.sh): a store
// with N clean agent worktrees.
//
// Built with -DKIV_BUILD_BENCH=ON as build-bench/bench/session_log; run by
// hand:
//   session_log [RUNS] [ROWS]        (defaults 200, 20)
//   session_log setup-agents N       (in NUQ_HOME)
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

#include "common/tracked/tracked_session_log.h"
#include "common/tracked/tracked_worktree.h"
#include "median_timer.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

/// Runs a program to its end, output discarded.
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

void print_load(const char* when) {
  std::printf("%s", when);
  std::fflush(stdout);
  std::system("cut -d' ' -f1-3 /proc/loadavg");
}

int setup_agents(int count) {
  for (int i = 0; i < count; ++i) {
    if (!common::tracked::ensure_agent_worktree("agent" + std::to_string(i))) return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 && std::string(argv[1]) == "setup-agents") return setup_agents(std::atoi(argv[2]));
  const int runs = argc > 1 ? std::atoi(argv[1]) : 200;
  const int rows = argc > 2 ? std::atoi(argv[2]) : 20;
  std::string tmpl = (fs::temp_directory_path() / "kiv-bench-session-log-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return 1;
  const fs::path root = tmpl;
  fs::create_directories(root / "cwd");
  fs::current_path(root / "cwd");
  ::setenv("NUQ_HOME", (root / "home").c_str(), 1);

  const auto dir = common::tracked::ensure_agent_worktree("bench");
  if (!dir) return 1;
  for (int i = 0; i < rows; ++i) {
    if (!common::tracked::append_session_entry("bench", "session-" + std::to_string(i), "pulse")) {
      return 1;
    }
  }
  const std::string seed = (root / "home" / "psyches" / "tracked" / "seed").string();

  std::printf("runs: %d, rows in the log: %d\n", runs, rows);
  print_load("load before: ");
  int k = 0;
  const auto [append, floor] = paired_medians(
      runs,
      [&] {
        const std::string uuid = "session-" + std::to_string(k++ % std::max(rows, 1));
        if (!common::tracked::append_session_entry("bench", uuid, "pulse")) std::abort();
      },
      [&] {
        run({"git", "-C", seed, "worktree", "prune"});
        run({"git", "-C", seed, "worktree", "prune"});
      });
  std::printf("%-40s %9.0f us\n", "append_session_entry (existing worktree)", append);
  std::printf("%-40s %9.0f us\n", "floor: two `git worktree prune` runs", floor);
  std::printf("%-40s %9.2f\n", "ratio append / floor", append / floor);
  print_load("load after: ");
  fs::current_path(root.parent_path());
  fs::remove_all(root);
  return 0;
}
