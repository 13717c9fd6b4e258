// The psyche wrapper's pace, through real processes: a running
// `kiv _psyche-wrapper` whose Claude program is the test stand-in `claude`
// (it answers at once), and `kiv send` processes started from here.
//
//   psyche_turn KIV FAKES_DIR N
//
// For each of N messages (after 5 unmeasured ones), once the wrapper's
// inner poll listens:
//   send-to-stdin   from starting `kiv send <psyche> bench` to the moment the
//                   stand-in has read the turn's whole standard input;
//   poll-to-poll    from the stand-in's end (its own CLOCK_MONOTONIC
//                   stamp) to the next inner poll's registration: the time
//                   the psyche's perch has no listener between two polls.
// Each is reported as median, p90, min and max in milliseconds.
//
// FAKES_DIR is the build's tests/fakes output (it holds `claude`); NUQ_HOME
// must name a scratch home. The wrapper and its children are killed on
// every path.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/home/kivery.h"
#include "common/home/perch.h"
#include "common/messaging/registry.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const char* SELF = "bench-psyche-turn";
const char* PSYCHE = "bench-psyche-turn-psyche";

pid_t spawn(const std::string& exe, std::vector<std::string> args, int in_fd, bool new_session) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (in_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, in_fd, 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  if (new_session) posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  std::string program = exe;
  std::vector<char*> argv{program.data()};
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  return rc == 0 ? pid : -1;
}

pid_t start_send(const std::string& kiv, const std::string& body) {
  int in[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return -1;
  const pid_t pid = spawn(kiv, {"send", PSYCHE, "bench"}, in[0], false);
  ::close(in[0]);
  if (pid > 0) {
    const ssize_t written = ::write(in[1], body.data(), body.size());
    (void)written;
  }
  ::close(in[1]);
  return pid;
}

// Ends the wrapper (the leader of its own session) with its whole group.
struct Wrapper {
  pid_t pid = -1;
  ~Wrapper() {
    if (pid <= 0) return;
    std::error_code ec;
    fs::remove(common::kivery::ready_file(PSYCHE), ec);
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
};

bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
  const auto end = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(100us);
  }
  return true;
}

std::optional<std::uint32_t> listening_pid() {
  const auto row = common::registry::lookup(PSYCHE, common::kivery::kivery_dir());
  if (!row) return std::nullopt;
  return row->pid;
}

void report(const char* name, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  std::printf("%-14s median %8.2f ms  p90 %8.2f ms  min %8.2f ms  max %8.2f ms  (n=%zu)\n", name,
              ms[ms.size() / 2], ms[ms.size() * 9 / 10], ms.front(), ms.back(), ms.size());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 || std::getenv("NUQ_HOME") == nullptr) {
    std::fprintf(stderr, "usage: NUQ_HOME=<scratch> psyche_turn KIV FAKES_DIR N\n");
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  const std::string kiv = fs::absolute(argv[1]).string();
  const fs::path fakes = fs::absolute(argv[2]);
  const int runs = std::atoi(argv[3]);
  const int warmup = 5;

  // The stand-in claude first on PATH, answering every turn at once.
  const fs::path scratch = fs::path(std::getenv("NUQ_HOME")) / "bench-psyche-turn";
  const fs::path bin = scratch / "bin";
  const fs::path calls = scratch / "claude";
  fs::create_directories(bin);
  fs::create_directories(calls / "queue");
  std::error_code ec;
  fs::remove(bin / "claude", ec);
  fs::create_symlink(fakes / "claude", bin / "claude");
  std::ofstream(calls / "queue" / "default.json") << R"({"stdout": "ok"})";
  const std::string path = bin.string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "");
  ::setenv("PATH", path.c_str(), 1);
  ::setenv("FAKE_CLAUDE_DIR", calls.string().c_str(), 1);
  ::unsetenv("KIV_SESSION_ID");

  if (!common::kivery::write_ready_file(PSYCHE).ok()) return 1;
  Wrapper wrapper;
  wrapper.pid = spawn(
      kiv, {"_psyche-wrapper", SELF, "3600", "1", "bench-psyche-turn-psyche-1-00-00"}, -1, true);
  if (wrapper.pid <= 0) return 1;

  const auto call_dir = [&](int n) { return calls / "calls" / std::to_string(n); };
  const auto done_ns = [&](int n) -> std::optional<long long> {
    std::ifstream in(call_dir(n) / "done");
    long long ns = 0;
    if (in >> ns) return ns;
    return std::nullopt;
  };
  // Call 1 is the fresh session; each message is one more call.
  if (!wait_for([&] { return done_ns(1).has_value(); })) {
    std::fprintf(stderr, "the wrapper's fresh session never ran\n");
    return 1;
  }

  std::vector<double> to_stdin, gap;
  for (int i = 0; i < warmup + runs; ++i) {
    const int call = i + 2;
    std::optional<std::uint32_t> poll;
    if (!wait_for([&] { return (poll = listening_pid()).has_value(); })) {
      std::fprintf(stderr, "no inner poll listens\n");
      return 1;
    }
    const auto sent_at = Clock::now();
    const pid_t sender = start_send(kiv, "message " + std::to_string(i));
    if (!wait_for([&] { return fs::exists(call_dir(call) / "stdin"); })) {
      std::fprintf(stderr, "turn %d never read its input\n", call);
      return 1;
    }
    const auto read_at = Clock::now();
    ::waitpid(sender, nullptr, 0);
    std::optional<long long> ended;
    if (!wait_for([&] { return (ended = done_ns(call)).has_value(); })) return 1;
    std::optional<std::uint32_t> next;
    if (!wait_for([&] { return (next = listening_pid()).has_value() && next != poll; })) {
      std::fprintf(stderr, "no inner poll after turn %d\n", call);
      return 1;
    }
    const auto listening_at = Clock::now();
    if (i < warmup) continue;
    to_stdin.push_back(std::chrono::duration<double, std::milli>(read_at - sent_at).count());
    const double listening_ns = static_cast<double>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(listening_at.time_since_epoch())
            .count());
    gap.push_back((listening_ns - static_cast<double>(*ended)) / 1e6);
  }
  report("send-to-stdin", to_stdin);
  report("poll-to-poll", gap);
  return 0;
}
