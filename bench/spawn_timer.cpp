// Whole-process wall time of several commands, measured side by side: every
// round starts each command once, in an order shuffled afresh every round
// (from a fixed seed), so a machine whose load changes during the run slows
// every command alike and the ratios between them hold even where the
// absolute times drift; and no command always follows the same one, so none
// always pays for the writes a heavy neighbour left the kernel to flush.
// No shell sits between this timer and a command; standard input comes from
// a file when one is named, standard output and error go to /dev/null.
//
//   spawn_timer RUNS WARMUP SPEC
//
// SPEC has one command per line, four fields separated by '|':
//   NAME|STDIN|PREPARE|PROGRAM ARG...
// STDIN is a file for the command's standard input, or '-' for /dev/null;
// PREPARE is a shell command run (untimed) before every start of this
// command, or '-'; the program and its arguments are split at blanks, and
// leading words of the form NAME=VALUE set that variable for this command
// alone (as a shell would, without starting one), and a leading "-C DIR"
// starts it in DIR. The first command is the reference the ratios are taken
// against.
//
// Prints, per command, the median, the first quartile and the minimum wall
// time and the median CPU time (user + system) in milliseconds, and the
// ratio of its median to the reference's; then one line per command of the
// form "median NAME=MS" for scripts. Exits 1 when any start fails or any run
// exits non-zero (the result would not be the command's normal path).
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <numeric>
#include <random>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

struct Command {
  std::string name;
  std::string stdin_path;  // empty: /dev/null
  std::string prepare;     // empty: none
  std::vector<std::string> argv;
  std::vector<std::string> env;  // NAME=VALUE, the whole environment of the command
  std::string dir;               // empty: the timer's own
  std::vector<double> wall_ms;
  std::vector<double> cpu_ms;
  int failures = 0;
};

std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, sep)) parts.push_back(part);
  return parts;
}

bool read_spec(const char* path, std::vector<Command>& commands) {
  std::ifstream in(path);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    const auto fields = split(line, '|');
    if (fields.size() != 4) {
      std::fprintf(stderr, "spawn_timer: not NAME|STDIN|PREPARE|COMMAND: %s\n", line.c_str());
      return false;
    }
    Command c;
    c.name = fields[0];
    if (fields[1] != "-") c.stdin_path = fields[1];
    if (fields[2] != "-") c.prepare = fields[2];
    std::vector<std::string> overrides;
    bool dir_next = false;
    for (auto& word : split(fields[3], ' ')) {
      if (word.empty()) continue;
      const auto eq = word.find('=');
      if (dir_next) {
        c.dir = word;
        dir_next = false;
      } else if (c.argv.empty() && word == "-C") {
        dir_next = true;
      } else if (c.argv.empty() && eq != std::string::npos && eq > 0 && word[0] != '/') {
        overrides.push_back(word);
      } else {
        c.argv.push_back(word);
      }
    }
    if (c.argv.empty()) return false;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string var = *e;
      const std::string name = var.substr(0, var.find('='));
      const bool replaced = std::any_of(overrides.begin(), overrides.end(), [&](const auto& o) {
        return o.compare(0, name.size() + 1, name + "=") == 0;
      });
      if (!replaced) c.env.push_back(var);
    }
    c.env.insert(c.env.end(), overrides.begin(), overrides.end());
    commands.push_back(std::move(c));
  }
  return !commands.empty();
}

double now_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

double ms_of(const timeval& tv) {
  return static_cast<double>(tv.tv_sec) * 1e3 + static_cast<double>(tv.tv_usec) / 1e3;
}

// Starts the command with its standard input, in its folder; answers the
// exit status (-1 when it could not start or did not exit normally), its
// wall and CPU time.
int run_once(const Command& c, double& wall, double& cpu) {
  const std::vector<std::string>& args = c.argv;
  const std::vector<std::string>& env = c.env;
  const std::string& stdin_path = c.stdin_path;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!c.dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, c.dir.c_str());
  posix_spawn_file_actions_addopen(
      &actions, 0, stdin_path.empty() ? "/dev/null" : stdin_path.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  const double start = now_ms();
  const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  rusage usage{};
  while (::wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) return -1;
  }
  wall = now_ms() - start;
  cpu = ms_of(usage.ru_utime) + ms_of(usage.ru_stime);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

double quantile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5)];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: spawn_timer RUNS WARMUP SPEC\n");
    return 2;
  }
  const int runs = std::atoi(argv[1]);
  const int warmup = std::atoi(argv[2]);
  std::vector<Command> commands;
  if (runs < 1 || warmup < 0 || !read_spec(argv[3], commands)) {
    std::fprintf(stderr, "spawn_timer: bad arguments or spec %s\n", argv[3]);
    return 2;
  }
  const std::size_t n = commands.size();
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::mt19937 rng(20261215);
  for (int round = 0; round < warmup + runs; ++round) {
    std::shuffle(order.begin(), order.end(), rng);
    for (const std::size_t k : order) {
      Command& c = commands[k];
      if (!c.prepare.empty() && std::system(c.prepare.c_str()) != 0) {
        std::fprintf(stderr, "spawn_timer: prepare of '%s' failed\n", c.name.c_str());
        return 1;
      }
      double wall = 0;
      double cpu = 0;
      const int status = run_once(c, wall, cpu);
      if (status != 0) {
        ++c.failures;
        continue;
      }
      if (round < warmup) continue;
      c.wall_ms.push_back(wall);
      c.cpu_ms.push_back(cpu);
    }
  }

  bool failed = false;
  for (const auto& c : commands) {
    if (c.failures > 0 || c.wall_ms.empty()) {
      std::fprintf(stderr, "spawn_timer: '%s' failed %d times\n", c.name.c_str(), c.failures);
      failed = true;
    }
  }
  if (failed) return 1;

  const double reference = quantile(commands[0].wall_ms, 0.5);
  std::size_t width = 7;
  for (const auto& c : commands) width = std::max(width, c.name.size());
  std::printf("%-*s  %9s  %9s  %9s  %9s  %7s\n", static_cast<int>(width), "command", "median", "q1",
              "min", "cpu med", "ratio");
  for (const auto& c : commands) {
    const double median = quantile(c.wall_ms, 0.5);
    std::printf("%-*s  %6.3f ms  %6.3f ms  %6.3f ms  %6.3f ms  %6.2fx\n", static_cast<int>(width),
                c.name.c_str(), median, quantile(c.wall_ms, 0.25),
                *std::min_element(c.wall_ms.begin(), c.wall_ms.end()), quantile(c.cpu_ms, 0.5),
                median / reference);
  }
  for (const auto& c : commands) {
    std::printf("median %s=%.4f\n", c.name.c_str(), quantile(c.wall_ms, 0.5));
  }
  return 0;
}
