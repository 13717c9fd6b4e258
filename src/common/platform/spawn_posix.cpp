// Child processes on POSIX systems: fork + execve with everything the child
// needs prepared before the fork, so the child itself makes only
// async-signal-safe system calls (the caller may have other threads).
// Time-limited runs, which start many short children (git), use posix_spawn
// instead: it suspends the caller until the exec rather than copying it;
// only a time-limited child that must end with the caller is forked, since
// posix_spawn cannot ask for the parent-death signal.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <string_view>

#include "common/platform/os_error.h"
#include "common/platform/spawn.h"

namespace common::spawn {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

/// A descriptor owned by one scope.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = other.fd_;
      other.fd_ = -1;
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

Error errno_error(int err) { return Error{os_error::describe_errno(err)}; }

/// Moves a new close-on-exec descriptor above the standard three, so that
/// putting the child's standard streams in place never overwrites it (a
/// caller that closed its own standard input gets 0 from the next open).
int lift(int fd) {
  if (fd < 0 || fd > 2) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  const int err = errno;
  ::close(fd);
  errno = err;
  return moved;
}

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

Result<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return errno_error(errno);
  UniqueFd r(lift(fds[0]));
  if (r.get() < 0) {
    const int err = errno;
    ::close(fds[1]);
    return errno_error(err);
  }
  UniqueFd w(lift(fds[1]));
  if (w.get() < 0) return errno_error(errno);
  return Pipe{std::move(r), std::move(w)};
}

Result<UniqueFd> open_dev_null(int flags) {
  UniqueFd fd(lift(::open("/dev/null", flags | O_CLOEXEC)));
  if (fd.get() < 0) return errno_error(errno);
  return fd;
}

/// The program file to execute: `exe` itself when it names a path, else the
/// first executable regular file of that name in the caller's PATH.
Result<std::string> resolve_program(const fs::path& exe) {
  const std::string& name = exe.native();
  if (name.empty() || name.find('/') != std::string::npos) return name;
  const char* path_env = std::getenv("PATH");
  const std::string_view dirs = path_env ? path_env : "/bin:/usr/bin";
  int failure = ENOENT;
  std::size_t start = 0;
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string_view::npos) end = dirs.size();
    std::string dir(dirs.substr(start, end - start));
    const std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
      failure = EACCES;  // as a shell does: report it only when nothing better turns up
    }
    start = end + 1;
  }
  return errno_error(failure);
}

/// NUL-terminated arrays of C strings for execve.
class CStrings {
 public:
  void add(std::string s) { store_.push_back(std::move(s)); }
  char* const* data() {
    ptrs_.clear();
    for (auto& s : store_) ptrs_.push_back(s.data());
    ptrs_.push_back(nullptr);
    return ptrs_.data();
  }

 private:
  std::vector<std::string> store_;
  std::vector<char*> ptrs_;
};

/// Everything the child needs, made before the fork.
struct ChildPlan {
  const char* path;
  char* const* argv;
  char* const* envp;
  int in_fd;      // becomes standard input
  int out_fd;     // becomes standard output
  int err_fd;     // becomes standard error
  int status_fd;  // close-on-exec; receives errno when the program cannot start
  bool new_session;
  bool new_group;      // leads a process group of its own
  const char* cwd;     // nothing: the caller's
  pid_t death_parent;  // > 0: killed when that process (the caller) ends
};

void write_all(int fd, const void* data, std::size_t size) noexcept {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
}

/// Reads until `size` bytes or end of file; answers the count read.
std::size_t read_full(int fd, void* data, std::size_t size) {
  char* p = static_cast<char*>(data);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::read(fd, p + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

/// Closes every descriptor from 3 up by walking /proc/self/fd with raw
/// system calls (no allocation), for kernels without close_range.
void close_by_listing(int keep) noexcept {
  const int dir = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) {
    struct rlimit lim {};
    const long top = ::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY
                         ? static_cast<long>(lim.rlim_cur)
                         : 65536;
    for (long fd = 3; fd < top; ++fd) {
      if (fd != keep) ::close(static_cast<int>(fd));
    }
    return;
  }
  alignas(dirent64) char buf[4096];
  for (;;) {
    const long n = ::syscall(SYS_getdents64, dir, buf, sizeof buf);
    if (n <= 0) break;
    for (long off = 0; off < n;) {
      const auto* entry = reinterpret_cast<const dirent64*>(buf + off);
      off += entry->d_reclen;
      int fd = 0;
      bool digits = entry->d_name[0] != '\0';
      for (const char* c = entry->d_name; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9') {
          digits = false;
          break;
        }
        fd = fd * 10 + (*c - '0');
      }
      if (digits && fd > 2 && fd != keep && fd != dir) ::close(fd);
    }
  }
  ::close(dir);
}

/// Closes every descriptor above the standard three but `keep` (>= 3).
void close_all_but(int keep) noexcept {
#ifdef SYS_close_range
  bool done = true;
  if (keep > 3) done = ::syscall(SYS_close_range, 3U, static_cast<unsigned>(keep) - 1, 0U) == 0;
  if (done) done = ::syscall(SYS_close_range, static_cast<unsigned>(keep) + 1, ~0U, 0U) == 0;
  if (done) return;
#endif
  close_by_listing(keep);
}

[[noreturn]] void child_failed(int status_fd) noexcept {
  const int err = errno;
  write_all(status_fd, &err, sizeof err);
  ::_exit(127);
}

/// Runs in the forked child: async-signal-safe calls only.
[[noreturn]] void run_child(const ChildPlan& plan) noexcept {
  // The caller's blocked or ignored signals are its own business; the
  // program starts with the usual defaults (a writer to a closed pipe dies).
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(SIGPIPE, &dfl, nullptr);

  if (plan.new_session && ::setsid() < 0) child_failed(plan.status_fd);
  if (plan.new_group && ::setpgid(0, 0) < 0) child_failed(plan.status_fd);
  if (plan.death_parent > 0) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) < 0) child_failed(plan.status_fd);
    // The caller may have ended before the request took hold; then nothing
    // would ever send the signal.
    if (::getppid() != plan.death_parent) ::_exit(127);
  }
  if (plan.cwd != nullptr && ::chdir(plan.cwd) < 0) child_failed(plan.status_fd);
  if (::dup2(plan.in_fd, 0) < 0 || ::dup2(plan.out_fd, 1) < 0 || ::dup2(plan.err_fd, 2) < 0) {
    child_failed(plan.status_fd);
  }
  close_all_but(plan.status_fd);
  ::execve(plan.path, plan.argv, plan.envp);
  child_failed(plan.status_fd);
}

/// Waits for `pid`; answers its raw wait status.
Result<int> reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return errno_error(errno);
  }
  return status;
}

/// The errno a child sent before its exec failed, or 0 once the exec closed
/// the status pipe.
int read_start_errno(int status_fd) {
  int err = 0;
  return read_full(status_fd, &err, sizeof err) == sizeof err ? err : 0;
}

/// Milliseconds until `deadline` for poll(), rounded up: -1 without a
/// deadline, 0 once it has passed.
int poll_timeout(const std::optional<Clock::time_point>& deadline) {
  if (!deadline) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return static_cast<int>(std::min<long long>(left, INT_MAX));
}

/// write() to a pipe whose reader may be gone, without the SIGPIPE that
/// would end a process that does not ignore it: the signal is blocked in
/// this thread for the write, and one it raised is taken back.
ssize_t write_no_sigpipe(int fd, const char* data, std::size_t size) {
  sigset_t pipe_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigset_t old;
  ::pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  sigset_t pending;
  sigemptyset(&pending);
  ::sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  const ssize_t n = ::write(fd, data, size);
  const int err = errno;
  if (n < 0 && err == EPIPE && !was_pending) {
    const timespec zero{0, 0};
    while (::sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = err;
  return n;
}

/// True once `pid` (our child) has exited; it stays unreaped.
bool has_exited(pid_t pid) {
  siginfo_t info{};
  info.si_pid = 0;
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    return errno == ECHILD;  // nothing left to wait for
  }
  return info.si_pid != 0;
}

/// The streams of one running child that the caller serves.
struct Served {
  int out = -1;  // read end of standard output; -1 once closed or not captured
  int err = -1;  // read end of standard error; likewise
  UniqueFd in;   // non-blocking write end of standard input while input remains
  std::string_view input;
  std::size_t written = 0;
  // Watching the exit: with a pidfd (readable once the child has exited), or
  // by asking waitid every few milliseconds where the kernel has none.
  bool watch_exit = false;
  pid_t pid = -1;
  int pid_fd = -1;
  bool exited = false;
  // The errno of the write that ended the input early; 0 while none failed.
  int input_errno = 0;
  // Sees each whole line of standard output; true stops the serving.
  const std::function<bool(std::string_view)>* watch_out = nullptr;
  std::size_t watched = 0;  // bytes of the output already shown to watch_out
  std::optional<std::string> stop_line;
};

/// The error a poll loop gives when its deadline passes.
constexpr int kDeadlinePassed = ETIMEDOUT;
/// What it gives when the output's watch asked to stop.
constexpr int kWatchStopped = ECANCELED;

/// Shows the whole lines of `out` not seen yet to the watch; true when it
/// asked to stop (the line is kept in `s.stop_line`).
bool watch_lines(Served& s, const std::string& out) {
  for (std::size_t end; (end = out.find('\n', s.watched)) != std::string::npos;) {
    const std::string_view line(out.data() + s.watched, end - s.watched);
    s.watched = end + 1;
    if ((*s.watch_out)(line)) {
      s.stop_line = std::string(line);
      return true;
    }
  }
  return false;
}

/// Moves bytes between the child's pipes and `got` until both output
/// streams are closed (and, when watched, the child has exited), the
/// deadline passes (kDeadlinePassed), the output's watch asks to stop
/// (kWatchStopped) or poll fails (its errno). Answers 0 when done. Input still unwritten when the
/// child is done is dropped.
int serve(Served& s, CapturedOutput& got, const std::optional<Clock::time_point>& deadline) {
  std::string* sinks[2] = {&got.out, &got.err};
  char buf[65536];
  for (;;) {
    if (s.watch_exit && !s.exited && s.pid_fd < 0) s.exited = has_exited(s.pid);
    if (s.out < 0 && s.err < 0 && (!s.watch_exit || s.exited)) return 0;
    if (deadline && Clock::now() >= *deadline) return kDeadlinePassed;

    enum Kind { kOut, kErr, kIn, kExit };
    pollfd fds[4];
    Kind kinds[4];
    nfds_t n = 0;
    if (s.out >= 0) fds[n] = {s.out, POLLIN, 0}, kinds[n++] = kOut;
    if (s.err >= 0) fds[n] = {s.err, POLLIN, 0}, kinds[n++] = kErr;
    if (s.in.get() >= 0) fds[n] = {s.in.get(), POLLOUT, 0}, kinds[n++] = kIn;
    if (s.watch_exit && !s.exited && s.pid_fd >= 0)
      fds[n] = {s.pid_fd, POLLIN, 0}, kinds[n++] = kExit;
    int timeout = poll_timeout(deadline);
    if (s.watch_exit && !s.exited && s.pid_fd < 0) timeout = timeout < 0 ? 5 : std::min(timeout, 5);

    const int ready = ::poll(fds, n, timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    for (nfds_t i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      switch (kinds[i]) {
        case kOut:
        case kErr: {
          int& fd = kinds[i] == kOut ? s.out : s.err;
          const ssize_t got_n = ::read(fd, buf, sizeof buf);
          if (got_n > 0) {
            sinks[kinds[i]]->append(buf, static_cast<std::size_t>(got_n));
            if (kinds[i] == kOut && s.watch_out != nullptr && watch_lines(s, got.out)) {
              return kWatchStopped;
            }
          } else if (got_n == 0 || (errno != EINTR && errno != EAGAIN)) {
            fd = -1;  // end of stream (a read error ends it too)
          }
          break;
        }
        case kIn: {
          const std::string_view rest = s.input.substr(s.written);
          const ssize_t put = write_no_sigpipe(s.in.get(), rest.data(), rest.size());
          if (put > 0) s.written += static_cast<std::size_t>(put);
          // All written, or a reader that went away: close so the child sees
          // the end of its input.
          if (put < 0 && errno != EAGAIN && errno != EINTR) {
            s.input_errno = errno;
            s.in.reset();
          } else if (s.written == s.input.size()) {
            s.in.reset();
          }
          break;
        }
        case kExit:
          s.exited = true;
          break;
      }
    }
  }
}

/// Reads both pipes to their end at the same time, whichever has data.
Status drain(int out_fd, int err_fd, CapturedOutput& got) {
  Served s;
  s.out = out_fd;
  s.err = err_fd;
  if (const int failed = serve(s, got, std::nullopt); failed != 0) return errno_error(failed);
  return Status::success();
}

/// Starts `path` as the leader of a new process group with the three given
/// descriptors as its standard streams and no other descriptor. This is
/// posix_spawn rather than fork: the caller is suspended until the exec
/// instead of having its memory copied, which matters for short children
/// such as git (a fork costs as much as the whole git run on a busy
/// machine), and an exec failure comes back as the error.
Result<pid_t> spawn_in_group(const std::string& path, char* const* argv, char* const* envp,
                             int in_fd, int out_fd, int err_fd, const char* cwd) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  if (int err = ::posix_spawn_file_actions_init(&actions); err != 0) return errno_error(err);
  if (int err = ::posix_spawnattr_init(&attr); err != 0) {
    ::posix_spawn_file_actions_destroy(&actions);
    return errno_error(err);
  }
  int err = ::posix_spawn_file_actions_adddup2(&actions, in_fd, 0);
  if (err == 0) err = ::posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  if (err == 0) err = ::posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
  if (err == 0) err = ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (err == 0 && cwd != nullptr) err = ::posix_spawn_file_actions_addchdir_np(&actions, cwd);
  // As run_child: no blocked signal, and a writer to a closed pipe dies.
  sigset_t none, pipe_default;
  sigemptyset(&none);
  sigemptyset(&pipe_default);
  sigaddset(&pipe_default, SIGPIPE);
  if (err == 0) err = ::posix_spawnattr_setsigmask(&attr, &none);
  if (err == 0) err = ::posix_spawnattr_setsigdefault(&attr, &pipe_default);
  if (err == 0) err = ::posix_spawnattr_setpgroup(&attr, 0);
  if (err == 0) {
    err = ::posix_spawnattr_setflags(
        &attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  pid_t pid = -1;
  if (err == 0) err = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv, envp);
  ::posix_spawnattr_destroy(&attr);
  ::posix_spawn_file_actions_destroy(&actions);
  if (err != 0) return errno_error(err);
  return pid;
}

/// The start of spawn_in_group by fork instead, for a child that must not
/// outlive the caller: the system kills it (SIGKILL) when the thread that
/// started it ends, which for a caller that waits for it in that thread
/// means the caller's own death. A caller that is already gone by the time
/// the child asks is seen, and the child ends at once.
Result<pid_t> fork_in_group_bound(const std::string& path, char* const* argv, char* const* envp,
                                  int in_fd, int out_fd, int err_fd, const char* cwd) {
  auto status_pipe = make_pipe();
  if (!status_pipe) return Error{status_pipe.error()};
  const ChildPlan plan{
      path.c_str(), argv, envp, in_fd,     out_fd, err_fd, status_pipe->write.get(),
      false,        true, cwd,  ::getpid()};
  const pid_t pid = ::fork();
  if (pid < 0) return errno_error(errno);
  if (pid == 0) run_child(plan);
  // Also here, so the group exists before anything may signal it.
  (void)::setpgid(pid, pid);
  status_pipe->write.reset();
  if (const int start_errno = read_start_errno(status_pipe->read.get()); start_errno != 0) {
    (void)reap(pid);
    return errno_error(start_errno);
  }
  return pid;
}

/// Kills our unreaped child `pid` and the process group it leads. While the
/// child is unreaped neither its id nor its group's can belong to another
/// process.
void kill_child_group(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);  // in case it never got a group of its own
}

/// argv and envp for the child; `env` empty means the caller's environment.
void build_vectors(const fs::path& exe, const std::vector<std::string>& args, const EnvList& env,
                   CStrings& argv, CStrings& envp) {
  argv.add(exe.native());
  for (const auto& a : args) argv.add(a);
  for (const auto& [name, value] : env) envp.add(name + "=" + value);
}

}  // namespace

EnvList caller_environment() {
  EnvList env;
  for (char** e = ::environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const std::size_t eq = entry.find('=');
    if (eq == std::string_view::npos) {
      env.emplace_back(std::string(entry), std::string());
    } else {
      env.emplace_back(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
    }
  }
  return env;
}

Result<CapturedOutput> spawn_capture_no_inherit(const fs::path& exe,
                                                const std::vector<std::string>& args,
                                                const EnvList& env) {
  auto program = resolve_program(exe);
  if (!program) return Error{program.error()};
  auto out_pipe = make_pipe();
  if (!out_pipe) return Error{out_pipe.error()};
  auto err_pipe = make_pipe();
  if (!err_pipe) return Error{err_pipe.error()};
  auto status_pipe = make_pipe();
  if (!status_pipe) return Error{status_pipe.error()};
  auto null_in = open_dev_null(O_RDONLY);
  if (!null_in) return Error{null_in.error()};

  CStrings argv, envp;
  build_vectors(exe, args, env, argv, envp);
  const ChildPlan plan{program->c_str(),
                       argv.data(),
                       env.empty() ? ::environ : envp.data(),
                       null_in->get(),
                       out_pipe->write.get(),
                       err_pipe->write.get(),
                       status_pipe->write.get(),
                       false,
                       false,
                       nullptr,
                       0};

  const pid_t pid = ::fork();
  if (pid < 0) return errno_error(errno);
  if (pid == 0) run_child(plan);

  // Only the child may hold the write ends now, so end of file on the
  // pipes means the child (and whatever it passed them to) is done.
  out_pipe->write.reset();
  err_pipe->write.reset();
  status_pipe->write.reset();
  null_in->reset();

  if (const int start_errno = read_start_errno(status_pipe->read.get()); start_errno != 0) {
    (void)reap(pid);
    return errno_error(start_errno);
  }

  CapturedOutput result;
  const Status drained = drain(out_pipe->read.get(), err_pipe->read.get(), result);
  // Closing our read ends lets a child we stopped reading from end on EPIPE.
  out_pipe->read.reset();
  err_pipe->read.reset();
  auto status = reap(pid);
  if (!drained) return Error{drained.error()};
  if (!status) return Error{status.error()};
  result.exit_code = WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
  result.term_signal = WIFSIGNALED(*status) ? WTERMSIG(*status) : 0;
  return result;
}

LimitedRun spawn_capture_limited(const fs::path& exe, const LimitedChild& child) {
  const auto deadline = Clock::now() + child.limit;
  LimitedRun run;
  const auto not_started = [&run](std::string error) {
    run.end = LimitedRun::End::StartFailed;
    run.error = std::move(error);
    return run;
  };

  auto program = resolve_program(exe);
  if (!program) return not_started(program.error());
  auto null_fd = open_dev_null(O_RDWR);
  if (!null_fd) return not_started(null_fd.error());
  std::optional<Pipe> out_pipe, err_pipe, in_pipe;
  if (child.out == Sink::Capture) {
    auto p = make_pipe();
    if (!p) return not_started(p.error());
    out_pipe = std::move(*p);
  }
  if (child.err == Sink::Capture) {
    auto p = make_pipe();
    if (!p) return not_started(p.error());
    err_pipe = std::move(*p);
  }
  if (child.input) {
    auto p = make_pipe();
    if (!p) return not_started(p.error());
    in_pipe = std::move(*p);
  }
  CStrings argv, envp;
  char* const* child_env = ::environ;
  if (!child.unset_env.empty()) {
    // Removal needs the list spelled out: an empty list would inherit.
    EnvList kept;
    for (auto& [name, value] : child.env.empty() ? caller_environment() : child.env) {
      bool removed = false;
      for (const auto& gone : child.unset_env) removed = removed || env_key_eq(gone, name);
      if (!removed) kept.emplace_back(name, value);
    }
    build_vectors(exe, child.args, kept, argv, envp);
    child_env = envp.data();
  } else {
    build_vectors(exe, child.args, child.env, argv, envp);
    if (!child.env.empty()) child_env = envp.data();
  }
  auto spawned = (child.end_with_caller ? fork_in_group_bound : spawn_in_group)(
      *program, argv.data(), child_env, in_pipe ? in_pipe->read.get() : null_fd->get(),
      out_pipe ? out_pipe->write.get() : null_fd->get(),
      err_pipe ? err_pipe->write.get() : null_fd->get(), child.cwd ? child.cwd->c_str() : nullptr);
  if (!spawned) return not_started(spawned.error());
  const pid_t pid = *spawned;

  if (out_pipe) out_pipe->write.reset();
  if (err_pipe) err_pipe->write.reset();
  if (in_pipe) in_pipe->read.reset();
  null_fd->reset();

  Served s;
  s.out = out_pipe ? out_pipe->read.get() : -1;
  s.err = err_pipe ? err_pipe->read.get() : -1;
  if (in_pipe && !child.input->empty()) {
    ::fcntl(in_pipe->write.get(), F_SETFL, O_NONBLOCK);
    s.in = std::move(in_pipe->write);
    s.input = *child.input;
  }
  if (in_pipe) in_pipe->write.reset();  // zero bytes: the input ends at once
  // A pidfd tells the exit without a busy wait; kernels before 5.3 have none.
  UniqueFd pid_fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U)));
#ifdef KIV_TEST_SEAMS
  if (std::getenv("KIV_TEST_NO_PIDFD") != nullptr) pid_fd.reset();
#endif
  s.watch_exit = true;
  s.pid = pid;
  s.pid_fd = pid_fd.get();
  if (child.stop_on_out_line && s.out >= 0) s.watch_out = &child.stop_on_out_line;

  const int served = serve(s, run.output, deadline);
  if (served == 0 && s.in.get() >= 0 && s.written < s.input.size()) {
    // The child is done with input left over: its reader is gone (or
    // passed on to a process that never read), so the rest cannot go in.
    const std::string_view rest = s.input.substr(s.written);
    const ssize_t put = write_no_sigpipe(s.in.get(), rest.data(), rest.size());
    if (put < 0) {
      s.input_errno = errno != EAGAIN && errno != EINTR ? errno : EPIPE;
    } else if (static_cast<std::size_t>(put) < rest.size()) {
      s.input_errno = EPIPE;  // nobody reads the rest any more
    }
  }
  s.in.reset();
  if (s.input_errno != 0) run.input_error = os_error::describe_errno(s.input_errno);
  if (served == kWatchStopped) {
    kill_child_group(pid);
    out_pipe.reset();
    err_pipe.reset();
    auto status = reap(pid);
    run.stopped_on = std::move(s.stop_line);
    run.end = LimitedRun::End::Exited;
    run.output.exit_code = status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
    return run;
  }
  if (served != 0) {
    kill_child_group(pid);
    // Closing our ends lets a process that escaped the group end on EPIPE.
    out_pipe.reset();
    err_pipe.reset();
    (void)reap(pid);
    if (served == kDeadlinePassed) {
      run.end = LimitedRun::End::TimedOut;
    } else {
      run.end = LimitedRun::End::IoFailed;
      run.error = os_error::describe_errno(served);
    }
    return run;
  }
  out_pipe.reset();
  err_pipe.reset();
  auto status = reap(pid);  // the child has exited, so this returns at once
  if (!status) {
    run.end = LimitedRun::End::IoFailed;
    run.error = status.error();
    return run;
  }
  run.end = LimitedRun::End::Exited;
  run.output.exit_code = WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
  run.output.term_signal = WIFSIGNALED(*status) ? WTERMSIG(*status) : 0;
  return run;
}

Result<std::uint32_t> spawn_detached_no_inherit(const fs::path& exe,
                                                const std::vector<std::string>& args,
                                                const EnvList& env) {
  auto program = resolve_program(exe);
  if (!program) return Error{program.error()};
  auto report_pipe = make_pipe();
  if (!report_pipe) return Error{report_pipe.error()};
  auto status_pipe = make_pipe();
  if (!status_pipe) return Error{status_pipe.error()};
  auto null_io = open_dev_null(O_RDWR);
  if (!null_io) return Error{null_io.error()};

  CStrings argv, envp;
  build_vectors(exe, args, env, argv, envp);
  const ChildPlan plan{program->c_str(),
                       argv.data(),
                       env.empty() ? ::environ : envp.data(),
                       null_io->get(),
                       null_io->get(),
                       null_io->get(),
                       status_pipe->write.get(),
                       true,
                       false,
                       nullptr,
                       0};

  // Double fork: the middle process starts the program and exits at once, so
  // the program is adopted by init (which reaps it) and never becomes a
  // zombie of ours, however long we live.
  struct Report {
    pid_t pid;
    int err;
  };
  const int report_fd = report_pipe->write.get();
  const pid_t middle = ::fork();
  if (middle < 0) return errno_error(errno);
  if (middle == 0) {
    const pid_t pid = ::_Fork();  // the async-signal-safe fork
    if (pid == 0) run_child(plan);
    const Report report{pid, pid < 0 ? errno : 0};
    write_all(report_fd, &report, sizeof report);
    ::_exit(0);
  }

  report_pipe->write.reset();
  status_pipe->write.reset();
  null_io->reset();

  Report report{-1, 0};
  const bool reported = read_full(report_pipe->read.get(), &report, sizeof report) == sizeof report;
  auto reaped = reap(middle);
  // The middle process reports before it exits; silence means it was killed.
  if (!reported) return Error{reaped ? os_error::describe_errno(EIO) : reaped.error()};
  if (report.pid < 0) return errno_error(report.err);
  if (const int start_errno = read_start_errno(status_pipe->read.get()); start_errno != 0) {
    return errno_error(start_errno);
  }
  return static_cast<std::uint32_t>(report.pid);
}

bool env_key_eq(std::string_view a, std::string_view b) { return a == b; }

std::optional<fs::path> find_program(const fs::path& exe) {
  auto found = resolve_program(exe);
  if (!found) return std::nullopt;
  if (exe.native().find('/') != std::string::npos) return exe;
  return fs::path(*found);
}

EnvList environment_with(const EnvList& overrides) {
  EnvList list;
  for (auto& [name, value] : caller_environment()) {
    bool overridden = false;
    for (const auto& [n, v] : overrides) overridden = overridden || env_key_eq(n, name);
    if (!overridden) list.emplace_back(std::move(name), std::move(value));
  }
  list.insert(list.end(), overrides.begin(), overrides.end());
  return list;
}

Status exec_in_place(const fs::path& exe, const std::vector<std::string>& args,
                     const EnvList& extra_env) {
  auto program = resolve_program(exe);
  if (!program.ok()) return Status::failure(program.error());
  CStrings argv;
  argv.add(exe.native());
  for (const auto& a : args) argv.add(a);
  CStrings envp;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const std::string_view name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& [n, v] : extra_env) replaced = replaced || n == name;
    if (!replaced) envp.add(std::string(entry));
  }
  for (const auto& [n, v] : extra_env) envp.add(n + "=" + v);
  ::execve(program->c_str(), argv.data(), envp.data());
  return Status::failure(os_error::describe_errno(errno));
}

}  // namespace common::spawn
