// A child program for process tests, driven by its arguments: a sequence of
// operations run in order, e.g.
//   child_probe spew 4 exit 3
//   child_probe to /tmp/x/report ids fds echo END sleep 30
//
// Operations (output goes to standard output unless noted):
//   args         one JSON array of the whole argv (argv[0] included); ends the list
//   print-env    every environment entry, "NAME=VALUE" per line
//   fds          "fds" and the open descriptors, e.g. "fds 0 1 2"
//   ids          "ids <pid> <session id> <parent pid>"
//   stdin        reads standard input to its end and prints the byte count
//   spew MB      MB megabytes to each of standard output and standard error,
//                interleaved in 4 KiB blocks of 64-byte numbered lines
//                (see spew_line)
//   echo TEXT    TEXT and a line feed; warn TEXT: the same on standard error
//   to FILE      standard output goes to FILE (created or truncated) from now on
//   sleep SECS   sleeps
//   exit N       exits with N
//   kill-self    ends by SIGKILL
//
// Run under another name (e.g. through a symlink named "git"), it stands in
// for that program: it appends its argv as a JSON line to $PROBE_RECORD when
// set, and its environment as a JSON array of "NAME=VALUE" entries (one line
// per run) to $PROBE_ENV_RECORD when set, prints $PROBE_STDOUT and
// $PROBE_STDERR, and exits with $PROBE_EXIT (default 0), or ends by SIGKILL
// when $PROBE_KILL is set.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace {

void write_all(int fd, const std::string& s) {
  std::size_t done = 0;
  while (done < s.size()) {
    const ssize_t n = ::write(fd, s.data() + done, s.size() - done);
    if (n <= 0) std::exit(90);
    done += static_cast<std::size_t>(n);
  }
}

// Line i of stream `tag`: 64 bytes, "<tag> <i, 10 digits> " padded with
// dots, ending in a line feed. Tests build the same text to compare.
std::string spew_line(const char* tag, long i) {
  char buf[65];
  int n = std::snprintf(buf, sizeof buf, "%s %010ld ", tag, i);
  std::string line(buf, static_cast<std::size_t>(n));
  line.resize(63, '.');
  line += '\n';
  return line;
}

void spew(long megabytes) {
  const long lines = megabytes * 1024 * 1024 / 64;
  const long per_block = 4096 / 64;
  for (long start = 0; start < lines; start += per_block) {
    std::string out, err;
    for (long i = start; i < std::min(lines, start + per_block); ++i) {
      out += spew_line("out", i);
      err += spew_line("err", i);
    }
    write_all(1, out);
    write_all(2, err);
  }
}

std::string open_fds() {
  std::vector<int> fds;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) std::exit(91);
  const int own = ::dirfd(dir);
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    const int fd = std::atoi(e->d_name);
    if (fd != own) fds.push_back(fd);
  }
  ::closedir(dir);
  std::sort(fds.begin(), fds.end());
  std::string line = "fds";
  for (int fd : fds) line += " " + std::to_string(fd);
  return line + "\n";
}

int stand_in(int argc, char** argv) {
  if (const char* record = std::getenv("PROBE_RECORD")) {
    nlohmann::json args = nlohmann::json::array();
    for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
    std::ofstream(record, std::ios::app) << args.dump() << "\n";
  }
  if (const char* record = std::getenv("PROBE_ENV_RECORD")) {
    nlohmann::json entries = nlohmann::json::array();
    for (char** e = environ; *e != nullptr; ++e) entries.push_back(*e);
    std::ofstream(record, std::ios::app)
        << entries.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
  }
  if (const char* out = std::getenv("PROBE_STDOUT")) write_all(1, out);
  if (const char* err = std::getenv("PROBE_STDERR")) write_all(2, err);
  if (std::getenv("PROBE_KILL") != nullptr) {
    ::kill(::getpid(), SIGKILL);
    ::pause();
  }
  const char* code = std::getenv("PROBE_EXIT");
  return code ? std::atoi(code) : 0;
}

}  // namespace

int main(int argc, char** argv) {
  const char* slash = std::strrchr(argv[0], '/');
  if (std::strcmp(slash ? slash + 1 : argv[0], "child_probe") != 0) return stand_in(argc, argv);

  for (int i = 1; i < argc; ++i) {
    const std::string op = argv[i];
    auto operand = [&]() -> std::string {
      if (i + 1 >= argc) std::exit(92);
      return argv[++i];
    };
    if (op == "args") {
      nlohmann::json args = nlohmann::json::array();
      for (int k = 0; k < argc; ++k) args.push_back(argv[k]);
      write_all(1, args.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
      break;
    } else if (op == "print-env") {
      for (char** e = environ; *e != nullptr; ++e) write_all(1, std::string(*e) + "\n");
    } else if (op == "fds") {
      write_all(1, open_fds());
    } else if (op == "ids") {
      write_all(1, "ids " + std::to_string(::getpid()) + " " + std::to_string(::getsid(0)) + " " +
                       std::to_string(::getppid()) + "\n");
    } else if (op == "stdin") {
      char buf[4096];
      long total = 0;
      ssize_t n;
      while ((n = ::read(0, buf, sizeof buf)) > 0) total += n;
      write_all(1, std::to_string(total) + "\n");
    } else if (op == "spew") {
      spew(std::atol(operand().c_str()));
    } else if (op == "echo") {
      write_all(1, operand() + "\n");
    } else if (op == "warn") {
      write_all(2, operand() + "\n");
    } else if (op == "to") {
      const int fd = ::open(operand().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd < 0 || ::dup2(fd, 1) < 0) return 93;
      ::close(fd);
    } else if (op == "sleep") {
      ::sleep(static_cast<unsigned>(std::atoi(operand().c_str())));
    } else if (op == "exit") {
      return std::atoi(operand().c_str());
    } else if (op == "kill-self") {
      ::kill(::getpid(), SIGKILL);
      ::pause();
    } else {
      std::fprintf(stderr, "child_probe: unknown operation %s\n", op.c_str());
      return 94;
    }
  }
  return 0;
}
