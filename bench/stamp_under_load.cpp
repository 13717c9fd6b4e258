// How slow a provenance stamp gets on a busy machine, and how often its git
// questions miss their limit there: the slowest, the 99th percentile and
// the median of N stamps of a repository subfolder, taken while busy loops
// (one per core by default) spin beside them, and how many of those stamps
// came back without a head hash, which is when a command prints the stamp
// warning. The same figures for a folder outside any repository follow.
// Built with -DKIV_BUILD_BENCH=ON as build-bench/bench/stamp_under_load; run
// by hand:
//   stamp_under_load [stamps] [busy loops]
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/tracked/git.h"

namespace fs = std::filesystem;

namespace {

int sh(const std::string& command) { return std::system(command.c_str()); }

/// Children that spin until killed.
std::vector<pid_t> start_busy_loops(int count) {
  std::vector<pid_t> pids;
  for (int i = 0; i < count; ++i) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      volatile unsigned long spin = 0;
      for (;;) ++spin;
    }
    if (pid > 0) pids.push_back(pid);
  }
  return pids;
}

void stop_busy_loops(const std::vector<pid_t>& pids) {
  for (const pid_t pid : pids) ::kill(pid, SIGKILL);
  for (const pid_t pid : pids) ::waitpid(pid, nullptr, 0);
}

struct Figures {
  double slowest_ms = 0;
  double p99_ms = 0;
  double median_ms = 0;
  int without_head = 0;
};

Figures measure(int stamps, const fs::path& dir) {
  std::vector<double> ms;
  Figures f;
  for (int i = 0; i < stamps; ++i) {
    const auto a = std::chrono::steady_clock::now();
    const common::git::Stamp s = common::git::stamp_at(dir);
    const auto b = std::chrono::steady_clock::now();
    ms.push_back(std::chrono::duration<double, std::milli>(b - a).count());
    if (!s.head_sha) ++f.without_head;
  }
  std::sort(ms.begin(), ms.end());
  f.slowest_ms = ms.back();
  f.p99_ms = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  f.median_ms = ms[ms.size() / 2];
  return f;
}

void print(const char* what, const Figures& f, int stamps) {
  std::printf("%-30s slowest %7.1f ms  p99 %7.1f ms  median %6.1f ms  without head %d/%d\n", what,
              f.slowest_ms, f.p99_ms, f.median_ms, f.without_head, stamps);
}

}  // namespace

int main(int argc, char** argv) {
  const int stamps = argc > 1 ? std::atoi(argv[1]) : 200;
  const int busy =
      argc > 2 ? std::atoi(argv[2]) : static_cast<int>(std::thread::hardware_concurrency());
  std::string tmpl = (fs::temp_directory_path() / "kiv-bench-stamp-XXXXXX").string();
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

  std::printf("stamps: %d; busy loops: %d; load before: ", stamps, busy);
  std::fflush(stdout);
  sh("cut -d' ' -f1-3 /proc/loadavg");
  const std::vector<pid_t> loops = start_busy_loops(busy);
  const Figures in_repo = measure(stamps, repo / "sub");
  const Figures out_repo = measure(stamps, outside);
  std::printf("load at the end: ");
  std::fflush(stdout);
  sh("cut -d' ' -f1-3 /proc/loadavg");
  stop_busy_loops(loops);

  print("stamp, repository subfolder", in_repo, stamps);
  print("stamp, outside any repository", out_repo, stamps);
  fs::remove_all(root);
  return 0;
}
