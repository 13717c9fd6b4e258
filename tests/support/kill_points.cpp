#include "support/kill_points.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string_view>

#include "support/child_process.h"
#include "support/test_seed.h"

namespace testing_support {

namespace fs = std::filesystem;

KillPointScope kill_point_scope() {
  const char* text = std::getenv(KILL_POINTS_ENV);
  return text != nullptr && std::string_view(text) == "all" ? KillPointScope::All
                                                            : KillPointScope::Sample;
}

std::optional<long> kill_point_asked() {
  const char* text = std::getenv(KILL_POINTS_ENV);
  if (text == nullptr || *text == '\0') return std::nullopt;
  char* end = nullptr;
  const long k = std::strtol(text, &end, 10);
  if (*end != '\0' || k < 1) return std::nullopt;
  return k;
}

std::vector<long> sample_kill_points(long points, std::uint32_t seed) {
  std::set<long> ks;
  if (points <= 0) return {};
  if (points <= KILL_POINT_SAMPLE) {
    for (long k = 1; k <= points; ++k) ks.insert(k);
    return {ks.begin(), ks.end()};
  }
  ks.insert(1);
  ks.insert(points);
  // The rest one to a stretch of the road, at a place in each stretch that
  // the seed moves, so runs with other seeds try other points.
  const long inner = KILL_POINT_SAMPLE - 2;
  const long span = points - 2;  // the points 2 .. points - 1
  for (long i = 0; i < inner; ++i) {
    const long from = 2 + span * i / inner;
    const long to = 2 + span * (i + 1) / inner;  // exclusive
    const long width = std::max(1L, to - from);
    ks.insert(from + static_cast<long>((seed + static_cast<std::uint32_t>(i) * 2654435761U) %
                                       static_cast<std::uint32_t>(width)));
  }
  return {ks.begin(), ks.end()};
}

namespace {

// Arms `request` to kill its program before its k-th state-changing call
// (never when k is 0), counting such calls in `made`.
void arm(const KillPointRoad& road, TraceRequest& request, long k, long& made,
         StateChangeWatch& watch) {
  made = 0;
  request.on_entry = [&made, &watch, k, counts = road.counts,
                      seen = road.made](const SyscallEntry& entry) {
    if (!watch.is_state_changing(entry)) return TraceAction::Continue;
    if (counts && !counts(entry.pid)) return TraceAction::Continue;
    ++made;
    if (k > 0 && made == k) return TraceAction::Kill;
    if (seen) seen(entry);
    return TraceAction::Continue;
  };
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string cmdline_of(pid_t pid) {
  std::string text = read_text("/proc/" + std::to_string(pid) + "/cmdline");
  std::replace(text.begin(), text.end(), '\0', ' ');
  return text;
}

// Every process below `root`, found through the parents /proc names.
std::vector<pid_t> descendants_of(pid_t root) {
  std::map<pid_t, std::vector<pid_t>> children;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_text(it->path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    int ppid = 0;
    char state = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
    children[ppid].push_back(std::stoi(name));
  }
  std::vector<pid_t> found;
  std::vector<pid_t> todo{root};
  while (!todo.empty()) {
    const pid_t p = todo.back();
    todo.pop_back();
    for (const pid_t c : children[p]) {
      found.push_back(c);
      todo.push_back(c);
    }
  }
  return found;
}

// The road's program traced in the background: the tracer is a child
// process of the test, so that its waits for any child see only the traced
// tree, never the processes `during` starts. It reports the traced pid at
// the program's first call, and its result in a memory file.
TraceResult run_in_background(const KillPointRoad& road, TraceRequest request, long k,
                              long& made) {
  int pid_pipe[2];
  if (pipe2(pid_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  const int result_fd = memfd_create("kill-point-result", MFD_CLOEXEC);
  if (result_fd < 0) throw std::runtime_error("memfd_create failed");
  std::fflush(nullptr);
  const pid_t tracer = fork();
  if (tracer < 0) throw std::runtime_error("fork failed");
  if (tracer == 0) {
    close(pid_pipe[0]);
    // Orphans of the traced tree (a killed wrapper's inner poll) come to
    // the tracer, so that the test can name what outlived the road.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    StateChangeWatch watch;
    long count = 0;
    arm(road, request, k, count, watch);
    bool reported = false;
    auto inner = request.on_entry;
    request.on_entry = [&](const SyscallEntry& entry) {
      if (!reported) {
        reported = true;
        (void)!write(pid_pipe[1], &entry.pid, sizeof entry.pid);
        close(pid_pipe[1]);
      }
      return inner(entry);
    };
    TraceResult r;
    try {
      r = trace_program(request);
    } catch (...) {
      _exit(3);
    }
    const std::string head = std::to_string(r.status) + " " + std::to_string(r.killed ? 1 : 0) +
                             " " + std::to_string(count) + " " + std::to_string(r.out.size()) +
                             "\n";
    try {
      write_whole_file(result_fd, head + r.out + r.err);
    } catch (...) {
      _exit(3);
    }
    _exit(0);
  }
  close(pid_pipe[1]);
  pid_t traced_pid = -1;
  const bool got = read(pid_pipe[0], &traced_pid, sizeof traced_pid) == sizeof traced_pid;
  close(pid_pipe[0]);

  bool over = false;
  int status = 0;
  const auto ended = [&] {
    if (!over && waitpid(tracer, &status, WNOHANG) == tracer) over = true;
    return over;
  };
  if (got) road.during(traced_pid, ended);
  if (!eventually(ended, std::chrono::minutes(2))) {
    // A traced process that outlives its road is a fault of the road: it
    // is named, and the tracer's end kills it (PTRACE_O_EXITKILL).
    std::string left;
    for (const pid_t p : descendants_of(tracer)) left += "\n  " + std::to_string(p) + ": " + cmdline_of(p);
    kill(tracer, SIGKILL);
    waitpid(tracer, &status, 0);
    ADD_FAILURE() << road.name << ": the traced processes did not end:" << left;
  }
  const std::string text = read_whole_file(result_fd);
  close(result_fd);
  TraceResult r;
  const auto nl = text.find('\n');
  if (nl == std::string::npos) {
    ADD_FAILURE() << road.name << ": the tracer reported nothing";
    return r;
  }
  long killed = 0;
  std::size_t out_size = 0;
  std::sscanf(text.substr(0, nl).c_str(), "%d %ld %ld %zu", &r.status, &killed, &made, &out_size);
  r.killed = killed != 0;
  r.out = text.substr(nl + 1, out_size);
  r.err = text.substr(nl + 1 + out_size);
  return r;
}

// One run of the road, killed before its k-th state-changing call (never
// when k is 0); the number of such calls it made comes back in `made`.
TraceResult run_once(const KillPointRoad& road, long k, long& made) {
  TraceRequest request = road.start();
  if (road.during) return run_in_background(road, std::move(request), k, made);
  StateChangeWatch watch;
  arm(road, request, k, made, watch);
  return trace_program(request);
}

}  // namespace

std::function<bool(pid_t)> runs_program(const std::string& program) {
  std::error_code ec;
  const fs::path wanted = fs::canonical(program, ec);
  return [wanted](pid_t pid) {
    std::error_code e;
    const fs::path exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", e);
    return !e && exe == wanted;
  };
}

KillPointSummary enumerate_kill_points(const KillPointRoad& road) {
  KillPointSummary summary;
  long made = 0;
  {
    SCOPED_TRACE(road.name + ": the run without a kill");
    const TraceResult whole = run_once(road, 0, made);
    if (!whole.permitted) return summary;
    road.finish(0, whole);
    if (::testing::Test::HasFatalFailure()) return summary;
  }
  summary.points = made;

  const auto seed = test_seed().value_or(0);
  std::vector<long> ks;
  if (const auto asked = kill_point_asked()) {
    ks.push_back(*asked);
  } else if (kill_point_scope() == KillPointScope::All) {
    for (long k = 1; k <= made; ++k) ks.push_back(k);
  } else {
    ks = sample_kill_points(made, seed);
  }
  for (std::size_t i = 0; i < ks.size(); ++i) {
    const long k = ks[i];
    SCOPED_TRACE(road.name + ": killed before state-changing call " + std::to_string(k) +
                 " (seed " + std::to_string(seed) + ")");
    const TraceResult run = run_once(road, k, made);
    road.finish(k, run);
    if (run.killed) {
      summary.ks.push_back(k);
      ++summary.tried;
    }
    if (::testing::Test::HasFatalFailure()) break;
    // The number of calls may vary from run to run (a road that waits on
    // another process): a run that did not reach k says nothing of the
    // next k, and one past the first run's count that still reached k has
    // more to try.
    const bool last = i + 1 == ks.size();
    if (last && run.killed && kill_point_scope() == KillPointScope::All && !kill_point_asked()) {
      ks.push_back(k + 1);
    }
  }
  std::printf("[ killpts  ] %s: %ld state-changing calls, %ld kill point(s) tried\n",
              road.name.c_str(), summary.points, summary.tried);
  return summary;
}

}  // namespace testing_support
