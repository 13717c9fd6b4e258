// Messaging end to end through real processes: a running `kiv poll` whose
// standard output is piped to this driver, and `kiv send` processes started
// from here with the body on their standard input.
//
//   send_e2e KIV latency N        N messages one after another; for each, the
//                                 time from starting `kiv send` to reading its
//                                 EVENT line from the poll (after 20 unmeasured
//                                 rounds): median, p90, min, max
//   send_e2e KIV throughput S M   S concurrent senders deliver M messages in
//                                 all into one polling perch; checks that every
//                                 message is printed exactly once and reports
//                                 messages per second, against the rate at
//                                 which the same threads start /bin/true
//
// NUQ_HOME must name a scratch home; the poll is ended on every path.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/home/kivery.h"
#include "common/messaging/registry.h"
#include "common/messaging/spool.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const char* PERCH = "bench-e2e";

pid_t spawn(const std::string& exe, std::vector<std::string> args, int in_fd, int out_fd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (in_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, in_fd, 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  if (out_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  // The children get the default SIGPIPE this driver ignores.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &pipe_only);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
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

int reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Starts `kiv send PERCH bench` with `body` on its standard input.
pid_t start_send(const std::string& kiv, const std::string& body) {
  int in[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return -1;
  const pid_t pid = spawn(kiv, {"send", PERCH, "bench"}, in[0], -1);
  ::close(in[0]);
  if (pid > 0) {
    const ssize_t written = ::write(in[1], body.data(), body.size());
    (void)written;
  }
  ::close(in[1]);
  return pid;
}

// The running poll, its output pipe and the lines read from it. Ends the
// poll (SIGTERM, then SIGKILL) when it goes.
class Poll {
 public:
  explicit Poll(const std::string& kiv) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = spawn(kiv, {"poll", PERCH}, -1, out[1]);
    ::close(out[1]);
    fd_ = out[0];
  }
  ~Poll() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      const auto limit = Clock::now() + 5s;
      while (::waitpid(pid_, nullptr, WNOHANG) == 0) {
        if (Clock::now() > limit) {
          ::kill(pid_, SIGKILL);
          ::waitpid(pid_, nullptr, 0);
          break;
        }
        std::this_thread::sleep_for(5ms);
      }
    }
    if (fd_ >= 0) ::close(fd_);
  }

  // True once the poll's listener is registered.
  bool wait_registered() {
    const auto limit = Clock::now() + 10s;
    const auto kdir = common::kivery::kivery_dir();
    while (Clock::now() < limit) {
      if (pid_ > 0 &&
          common::registry::lookup_pid(PERCH, kdir) == static_cast<std::uint32_t>(pid_)) {
        return true;
      }
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  std::optional<std::string> read_line(Clock::time_point deadline) {
    for (;;) {
      const auto nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[65536];
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string buf_;
};

// The body inside a msg line from "bench", or nothing.
std::optional<std::string> body_of(const std::string& line) {
  static const std::string head = "<EVENT type=\"msg\" from=\"bench\">";
  static const std::string tail = "</EVENT>";
  if (line.rfind(head, 0) != 0 || line.size() < head.size() + tail.size()) return std::nullopt;
  return line.substr(head.size(), line.size() - head.size() - tail.size());
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

int latency(const std::string& kiv, int n) {
  Poll poll(kiv);
  if (!poll.wait_registered()) {
    std::fprintf(stderr, "poll did not come up\n");
    return 1;
  }
  const int warmup = 20;
  std::vector<double> samples;
  for (int i = 0; i < warmup + n; ++i) {
    std::string body = "m";
    body += std::to_string(i);
    const auto start = Clock::now();
    const pid_t pid = start_send(kiv, body);
    if (pid < 0) return 1;
    auto line = poll.read_line(Clock::now() + 10s);
    const auto end = Clock::now();
    const int code = reap(pid);
    if (!line || body_of(*line) != body || code != 0) {
      std::fprintf(stderr, "message %d: exit %d, line %s\n", i, code,
                   line ? line->c_str() : "none");
      return 1;
    }
    if (i >= warmup) samples.push_back(ms(end - start));
  }
  std::sort(samples.begin(), samples.end());
  auto at = [&](double q) { return samples[static_cast<std::size_t>(q * (samples.size() - 1))]; };
  std::printf(
      "end-to-end latency over %d messages: median %.3f ms, p90 %.3f ms, min %.3f ms, "
      "max %.3f ms\n",
      n, at(0.5), at(0.9), samples.front(), samples.back());
  return 0;
}

// The machine's own ceiling for the throughput run: `senders` threads
// starting /bin/true `total` times in all, in processes per second.
double spawn_ceiling(int senders, int total) {
  std::atomic<int> next{0};
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int s = 0; s < senders; ++s) {
    threads.emplace_back([&] {
      for (int k = next++; k < total; k = next++) {
        const pid_t pid = spawn("/bin/true", {}, -1, -1);
        if (pid > 0) reap(pid);
      }
    });
  }
  for (auto& t : threads) t.join();
  return total / (ms(Clock::now() - start) / 1000.0);
}

int throughput(const std::string& kiv, int senders, int total) {
  Poll poll(kiv);
  if (!poll.wait_registered()) {
    std::fprintf(stderr, "poll did not come up\n");
    return 1;
  }
  std::atomic<int> next{0};
  std::atomic<int> failed{0};
  std::vector<int> seen(static_cast<std::size_t>(total), 0);
  int unknown = 0;
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int s = 0; s < senders; ++s) {
    threads.emplace_back([&] {
      for (int k = next++; k < total; k = next++) {
        std::string body = "t";
        body += std::to_string(k);
        const pid_t pid = start_send(kiv, body);
        if (pid < 0 || reap(pid) != 0) ++failed;
      }
    });
  }
  int distinct = 0;
  auto last_new = start;
  const auto limit = start + 300s;
  while (distinct < total) {
    auto line = poll.read_line(limit);
    if (!line) break;
    auto body = body_of(*line);
    const int k = body && body->size() > 1 ? std::atoi(body->c_str() + 1) : -1;
    if (k < 0 || k >= total) {
      ++unknown;
      continue;
    }
    if (seen[static_cast<std::size_t>(k)]++ == 0) {
      ++distinct;
      last_new = Clock::now();
    }
  }
  for (auto& t : threads) t.join();
  // Anything printed twice would come within another round or two of the poll.
  while (auto line = poll.read_line(Clock::now() + 1500ms)) {
    auto body = body_of(*line);
    const int k = body && body->size() > 1 ? std::atoi(body->c_str() + 1) : -1;
    if (k >= 0 && k < total) {
      ++seen[static_cast<std::size_t>(k)];
    } else {
      ++unknown;
    }
  }
  const int missing = static_cast<int>(std::count(seen.begin(), seen.end(), 0));
  const int twice =
      static_cast<int>(std::count_if(seen.begin(), seen.end(), [](int c) { return c > 1; }));
  std::int64_t spooled = -1;
  if (auto db = common::spool::open_spool(PERCH, common::kivery::kivery_dir()); db.ok()) {
    if (auto stmt = db->prepare("SELECT COUNT(*) FROM messages"); stmt.ok() && stmt->step().ok()) {
      spooled = stmt->column_int64(0);
    }
  }
  const double secs = ms(last_new - start) / 1000.0;
  std::printf(
      "throughput: %d senders, %d messages in %.2f s = %.0f messages/s; "
      "missing %d, printed more than once %d, unknown lines %d, failed sends %d, "
      "taken through the spool %lld\n",
      senders, total, secs, distinct / secs, missing, twice, unknown, failed.load(),
      static_cast<long long>(spooled));
  std::printf("ceiling: the same %d threads starting /bin/true %d times: %.0f processes/s\n",
              senders, total, spawn_ceiling(senders, total));
  return missing == 0 && twice == 0 && unknown == 0 && failed == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  if (argc >= 4 && std::string(argv[2]) == "latency") return latency(argv[1], std::atoi(argv[3]));
  if (argc >= 5 && std::string(argv[2]) == "throughput") {
    return throughput(argv[1], std::atoi(argv[3]), std::atoi(argv[4]));
  }
  std::fprintf(stderr, "usage: send_e2e KIV latency N | send_e2e KIV throughput SENDERS TOTAL\n");
  return 2;
}
