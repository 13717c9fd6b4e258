#include "support/syscall_trace.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string_view>

#include "support/syscall_names.h"

namespace testing_support {

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

int memory_file(const char* name) {
  const int fd = memfd_create(name, MFD_CLOEXEC);
  if (fd < 0) throw std::runtime_error(std::string("memfd_create: ") + std::strerror(errno));
  return fd;
}

// What the child reports through its error pipe before it becomes the
// program: which step failed and its errno.
struct ChildFailure {
  int step = 0;  // 1: PTRACE_TRACEME, 2: chdir, 3: execve
  int error = 0;
};

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

std::string read_whole_file(int fd) {
  std::string text;
  if (lseek(fd, 0, SEEK_SET) < 0) return text;
  char buf[65536];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  return text;
}

void write_whole_file(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("cannot write the traced program's input");
    done += static_cast<std::size_t>(n);
  }
}

TraceResult trace_program(const TraceRequest& request) {
  if (request.argv.empty()) throw std::invalid_argument("trace_program: empty argv");
  const Descriptor in(memory_file("trace-in"));
  const Descriptor out(memory_file("trace-out"));
  const Descriptor err(memory_file("trace-err"));
  write_whole_file(in.get(), request.input);
  lseek(in.get(), 0, SEEK_SET);
  int report_pipe[2];
  if (pipe2(report_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  const Descriptor report_read(report_pipe[0]);

  // Everything the child needs is built before the fork: after it only
  // async-signal-safe calls run.
  std::vector<char*> argv;
  for (const auto& a : request.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  std::optional<std::vector<std::string>> env = request.env;
  if (kAddressSanitizer) {
    // LeakSanitizer stops a process's threads with ptrace at its end, which
    // a traced process cannot, and then fails the program: a sanitizer
    // build traces its programs without it.
    if (!env) {
      env.emplace();
      for (char** e = environ; *e != nullptr; ++e) env->emplace_back(*e);
    }
    std::string options = "detect_leaks=0";
    for (auto it = env->begin(); it != env->end();) {
      if (it->starts_with("ASAN_OPTIONS=")) {
        options = it->substr(13) + ":" + options;
        it = env->erase(it);
      } else {
        ++it;
      }
    }
    env->push_back("ASAN_OPTIONS=" + options);
  }
  if (env) {
    for (const auto& e : *env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }
  const std::string cwd = request.cwd.string();

  const pid_t child = fork();
  if (child < 0) {
    close(report_pipe[1]);
    throw std::runtime_error("fork failed");
  }
  if (child == 0) {
    auto fail = [&](int step) {
      const ChildFailure failure{step, errno};
      (void)!write(report_pipe[1], &failure, sizeof failure);
      _exit(127);
    };
    dup2(in.get(), 0);
    dup2(out.get(), 1);
    dup2(err.get(), 2);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) fail(2);
    if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) fail(1);
    // Stopped here, the tracer sets its options before the program runs.
    raise(SIGSTOP);
    if (env) {
      execve(argv[0], argv.data(), envp.data());
    } else {
      execv(argv[0], argv.data());
    }
    fail(3);
  }
  close(report_pipe[1]);

  TraceResult result;
  auto child_failure = [&]() -> std::optional<ChildFailure> {
    ChildFailure failure;
    if (read(report_read.get(), &failure, sizeof failure) == sizeof failure) return failure;
    return std::nullopt;
  };

  int status = 0;
  if (waitpid(child, &status, 0) != child) throw std::runtime_error("waitpid failed");
  if (!WIFSTOPPED(status)) {
    const auto failure = child_failure();
    if (failure && failure->step == 1) {
      result.permitted = false;
      result.refused = std::string("PTRACE_TRACEME: ") + std::strerror(failure->error);
      return result;
    }
    throw std::runtime_error("the traced program did not start");
  }
  const long options = PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK |
                       PTRACE_O_TRACECLONE | PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL;
  if (ptrace(PTRACE_SETOPTIONS, child, nullptr, reinterpret_cast<void*>(options)) != 0) {
    const int e = errno;
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    result.permitted = false;
    result.refused = std::string("PTRACE_SETOPTIONS: ") + std::strerror(e);
    return result;
  }

  std::set<pid_t> traced{child};
  // The traced processes that ended during this run.
  std::set<pid_t> gone;
  // After a KillAll every process the tree still starts dies at once.
  bool power_lost = false;
  result.processes = 1;
  // The watched addresses' original words, once the breakpoints are set.
  std::map<std::uint64_t, long> originals;
  auto set_breakpoints = [&](pid_t pid) {
#if defined(__x86_64__)
    for (const std::uint64_t at : request.breakpoints) {
      errno = 0;
      const long word = ptrace(PTRACE_PEEKTEXT, pid, reinterpret_cast<void*>(at), nullptr);
      if (errno != 0) continue;
      originals[at] = word;
      const long trap = (word & ~0xffL) | 0xcc;  // int3
      ptrace(PTRACE_POKETEXT, pid, reinterpret_cast<void*>(at), reinterpret_cast<void*>(trap));
    }
#else
    (void)pid;
#endif
  };
  // A process stopped by one of the breakpoints: notes it, puts the
  // original word back and lets it run that instruction.
  auto at_breakpoint = [&](pid_t pid) {
#if defined(__x86_64__)
    user_regs_struct regs{};
    if (ptrace(PTRACE_GETREGS, pid, nullptr, &regs) != 0) return false;
    const auto it = originals.find(regs.rip - 1);
    if (it == originals.end()) return false;
    result.reached.insert(it->first);
    ptrace(PTRACE_POKETEXT, pid, reinterpret_cast<void*>(it->first),
           reinterpret_cast<void*>(it->second));
    regs.rip = it->first;
    ptrace(PTRACE_SETREGS, pid, nullptr, &regs);
    return true;
#else
    (void)pid;
    return false;
#endif
  };
  // The processes whose call was skipped, and the error its exit answers.
  std::map<pid_t, int> failing;
  // Skips the call `pid` is stopped at the entry of: the kernel runs no
  // call for an invalid number, and its exit stop still comes.
  auto skip_call = [&](pid_t pid) {
#if defined(__x86_64__)
    user_regs_struct regs{};
    if (ptrace(PTRACE_GETREGS, pid, nullptr, &regs) != 0) return false;
    regs.orig_rax = static_cast<unsigned long long>(-1);
    return ptrace(PTRACE_SETREGS, pid, nullptr, &regs) == 0;
#else
    (void)pid;
    return false;
#endif
  };
  // At the skipped call's exit: its result is the error.
  auto answer_failed = [&](pid_t pid, int error) {
#if defined(__x86_64__)
    user_regs_struct regs{};
    if (ptrace(PTRACE_GETREGS, pid, nullptr, &regs) != 0) return;
    regs.rax = static_cast<unsigned long long>(-static_cast<long long>(error));
    ptrace(PTRACE_SETREGS, pid, nullptr, &regs);
#else
    (void)pid;
    (void)error;
#endif
  };
  bool info_checked = false;
  ptrace(PTRACE_SYSCALL, child, nullptr, nullptr);
  while (!traced.empty()) {
    struct rusage usage {};
    const pid_t pid = wait4(-1, &status, __WALL, &usage);
    if (pid < 0) {
      if (errno == EINTR) continue;
      break;  // no child left to wait for
    }
    if (WIFEXITED(status) || WIFSIGNALED(status)) {
      traced.erase(pid);
      gone.insert(pid);
      failing.erase(pid);
      if (pid == child) {
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        result.minor_faults = usage.ru_minflt;
      }
      continue;
    }
    if (!WIFSTOPPED(status)) continue;
    const int sig = WSTOPSIG(status);
    const int event = status >> 16;
    if (!traced.count(pid)) {
      // A new process or thread, stopped before its first instruction; its
      // parent's fork event may come before or after this stop.
      traced.insert(pid);
      gone.erase(pid);
      if (power_lost) kill(pid, SIGKILL);
      ptrace(PTRACE_SYSCALL, pid, nullptr, sig == SIGSTOP ? nullptr : reinterpret_cast<void*>(sig));
      continue;
    }
    if (event != 0) {
      if (event == PTRACE_EVENT_FORK || event == PTRACE_EVENT_VFORK ||
          event == PTRACE_EVENT_CLONE) {
        unsigned long born = 0;
        if (ptrace(PTRACE_GETEVENTMSG, pid, nullptr, &born) == 0) {
          // The new process may have run and ended (and been reaped above)
          // before its parent's event came: its pid is free again, and a
          // kill sent to it could end any process of the machine.
          if (gone.count(static_cast<pid_t>(born)) == 0) {
            traced.insert(static_cast<pid_t>(born));
            if (power_lost) kill(static_cast<pid_t>(born), SIGKILL);
          }
          if (event != PTRACE_EVENT_CLONE) ++result.processes;
        }
      }
      if (event == PTRACE_EVENT_EXEC && pid == child && originals.empty()) set_breakpoints(pid);
      ptrace(PTRACE_SYSCALL, pid, nullptr, nullptr);
      continue;
    }
    if (sig == (SIGTRAP | 0x80)) {
      __ptrace_syscall_info info{};
      const long got =
          ptrace(PTRACE_GET_SYSCALL_INFO, pid, reinterpret_cast<void*>(sizeof info), &info);
      if (got <= 0) {
        if (!info_checked) {
          // A kernel without the call (before 5.3) cannot tell entry from
          // exit for us.
          const int e = errno;
          for (pid_t p : traced) kill(p, SIGKILL);
          while (wait4(-1, &status, __WALL, nullptr) > 0) {
          }
          result = TraceResult{};
          result.permitted = false;
          result.refused = std::string("PTRACE_GET_SYSCALL_INFO: ") + std::strerror(e);
          return result;
        }
        ptrace(PTRACE_SYSCALL, pid, nullptr, nullptr);
        continue;
      }
      info_checked = true;
      if (info.op == PTRACE_SYSCALL_INFO_ENTRY) {
        SyscallEntry entry;
        entry.pid = pid;
        entry.nr = static_cast<long>(info.entry.nr);
        for (int i = 0; i < 6; ++i) entry.args[i] = info.entry.args[i];
        ++result.calls[syscall_name(entry.nr)];
        ++result.total_calls;
        const TraceAction action =
            request.on_entry ? request.on_entry(entry) : TraceAction::Continue;
        if (action == TraceAction::Fail) {
          if (skip_call(pid)) {
            failing[pid] = request.fail_errno;
            ++result.failed;
          }
        } else if (action != TraceAction::Continue) {
          result.killed = true;
          if (action == TraceAction::KillAll) {
            power_lost = true;
            for (const pid_t p : traced) kill(p, SIGKILL);
          } else {
            kill(pid, SIGKILL);
          }
          continue;
        }
      } else if (info.op == PTRACE_SYSCALL_INFO_EXIT) {
        if (const auto it = failing.find(pid); it != failing.end()) {
          answer_failed(pid, it->second);
          failing.erase(it);
        }
      }
      ptrace(PTRACE_SYSCALL, pid, nullptr, nullptr);
      continue;
    }
    if (sig == SIGTRAP && !originals.empty() && at_breakpoint(pid)) {
      ptrace(PTRACE_SYSCALL, pid, nullptr, nullptr);
      continue;
    }
    // A signal on its way to the process: let it through.
    ptrace(PTRACE_SYSCALL, pid, nullptr, reinterpret_cast<void*>(static_cast<long>(sig)));
  }
  if (const auto failure = child_failure()) {
    result.err = std::string(failure->step == 3 ? "execve: " : "chdir: ") +
                 std::strerror(failure->error) + "\n";
  }
  result.out = read_whole_file(out.get());
  result.err += read_whole_file(err.get());
  return result;
}

bool fd_is_tcp(pid_t pid, int fd) {
  char link[64];
  const std::string proc = "/proc/" + std::to_string(pid);
  const std::string path = proc + "/fd/" + std::to_string(fd);
  const ssize_t n = readlink(path.c_str(), link, sizeof link - 1);
  const std::string_view text(link, n > 0 ? static_cast<std::size_t>(n) : 0);
  if (!text.starts_with("socket:[") || !text.ends_with("]")) return false;
  const std::string inode(text.substr(8, text.size() - 9));
  // Each line: sl, local, remote, state, queues, timer, retransmits, uid,
  // timeout, inode, ...
  for (const char* table : {"/net/tcp", "/net/tcp6"}) {
    std::ifstream in(proc + table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string field;
      for (int i = 0; i < 10 && fields >> field; ++i) {
      }
      if (field == inode) return true;
    }
  }
  return false;
}

bool StateChangeWatch::is_state_changing(const SyscallEntry& entry) {
  const int fd = static_cast<int>(entry.args[0]);
  auto is_socket = [&] {
    char link[64];
    const std::string path = "/proc/" + std::to_string(entry.pid) + "/fd/" + std::to_string(fd);
    const ssize_t n = readlink(path.c_str(), link, sizeof link - 1);
    return n > 0 && std::string_view(link, static_cast<std::size_t>(n)).rfind("socket:", 0) == 0;
  };
  switch (entry.nr) {
    case SYS_write:
    case SYS_writev:
    case SYS_pwrite64:
    case SYS_pwritev:
    case SYS_sendto:
    case SYS_sendmsg:
    case SYS_shutdown:
      if (entry.nr != SYS_pwrite64 && entry.nr != SYS_pwritev && is_socket()) {
        written_sockets_[{entry.pid, fd}] = true;
      }
      return true;
    case SYS_rename:
    case SYS_renameat:
    case SYS_renameat2:
    case SYS_unlink:
    case SYS_unlinkat:
    case SYS_rmdir:
    case SYS_mkdir:
    case SYS_mkdirat:
    case SYS_link:
    case SYS_linkat:
    case SYS_utimensat:
    case SYS_utimes:
    case SYS_utime:
    case SYS_futimesat:
    case SYS_fsync:
    case SYS_fdatasync:
    case SYS_ftruncate:
    case SYS_truncate:
      return true;
    // An open that empties a file changes it before any write.
    case SYS_open:
      return (entry.args[1] & O_TRUNC) != 0;
    case SYS_openat:
      return (entry.args[2] & O_TRUNC) != 0;
    case SYS_creat:
      return true;
    // A signal ends or wakes another process; signal 0 only asks whether
    // it lives.
    case SYS_kill:
    case SYS_tkill:
      return entry.args[1] != 0;
    case SYS_tgkill:
      return entry.args[2] != 0;
    case SYS_close: {
      const auto it = written_sockets_.find({entry.pid, fd});
      if (it == written_sockets_.end()) return false;
      written_sockets_.erase(it);
      return true;
    }
    default:
      return false;
  }
}

std::string read_tracee_string(pid_t pid, std::uint64_t address) {
  if (address == 0) return {};
  const std::string mem = "/proc/" + std::to_string(pid) + "/mem";
  const int fd = open(mem.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text;
  char buf[256];
  while (text.size() < 4096) {
    const ssize_t n = pread(fd, buf, sizeof buf, static_cast<off_t>(address + text.size()));
    if (n <= 0) break;
    const auto* end = static_cast<const char*>(std::memchr(buf, '\0', static_cast<std::size_t>(n)));
    if (end != nullptr) {
      text.append(buf, static_cast<std::size_t>(end - buf));
      break;
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
  close(fd);
  return text;
}

std::optional<std::string> read_tracee_bytes(pid_t pid, std::uint64_t address, std::size_t length) {
  const std::string mem = "/proc/" + std::to_string(pid) + "/mem";
  const int fd = open(mem.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string bytes(length, '\0');
  std::size_t done = 0;
  while (done < length) {
    const ssize_t n =
        pread(fd, bytes.data() + done, length - done, static_cast<off_t>(address + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  close(fd);
  if (done != length) return std::nullopt;
  return bytes;
}

}  // namespace testing_support
