/*
 * Starts a program with posix_spawn, its standard streams tied to pipes or /dev/null, and
 * exchanges data with it under a deadline. The constructor sets up the pipes and the spawn; after
 * that bytes move only inside pump(), which read_line() and finish() call with their own stop
 * condition. pump() feeds input_ to the child and collects its output in out_ and err_, so a child
 * that fills one stream cannot block while the test waits on another. A descriptor of -1 means
 * closed, and reaped_ records that the pid no longer belongs to the child.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <stdexcept>
#include <thread>

#include "common/platform/process.h"
#include "support/temp_home.h"

extern char** environ;

namespace testing_support {

// Entries are split at the first '=', so "A=b=c" gives A the value "b=c", and one without '=' is
// dropped. Removals come before additions: a name in both lists ends up set. The map leaves one
// entry for each name, sorted.
std::vector<std::string> child_environment(const ChildSpec& spec) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    vars[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& name : spec.unset_env) vars.erase(name);
  for (const auto& [name, value] : spec.set_env) vars[name] = value;
  std::vector<std::string> out;
  for (const auto& [name, value] : vars) out.push_back(name + "=" + value);
  return out;
}

namespace {

using Clock = std::chrono::steady_clock;

// O_CLOEXEC keeps the original descriptors out of the started program; only the copies made by
// dup2 survive there. A child that inherited the write end of its own input would never see it
// end.
void make_pipe(int fds[2]) {
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    throw std::runtime_error(std::string("pipe2 failed: ") + std::strerror(errno));
  }
}

ExitInfo decode(int status) {
  ExitInfo info;
  if (WIFEXITED(status)) {
    info.exited = true;
    info.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    info.signal = WTERMSIG(status);
  }
  return info;
}

}  // namespace

ChildProcess::ChildProcess(const ChildSpec& spec) {
  // A child that dies before reading its input must fail our write, not end
  // the test process.
  ::signal(SIGPIPE, SIG_IGN);

  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  if (spec.input) make_pipe(in);
  if (!spec.discard_stdout) make_pipe(out);
  make_pipe(err);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (spec.input) {
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  if (spec.discard_stdout) {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  } else {
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  }
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  // The change of directory happens in the child before the program is executed, so a relative
  // program path is looked up from cwd.
  if (!spec.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, spec.cwd.c_str());

  // The child starts with default dispositions and no blocked signals,
  // whatever the test process ignores (SIGPIPE above) or blocks.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  // A process group of its own, whose tie to the session is this test
  // process: a test that stops the child must not leave it in the group of
  // whatever started the test run. When that starter ends while the child
  // is stopped, the group is orphaned with a stopped member, and the system
  // hangs it up (SIGHUP, SIGCONT), which ends a poll as a stop request.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);

  // These strings own the bytes that argv and envp point into, so they must stay alive and
  // unchanged until posix_spawn returns.
  std::string program = spec.program.string();
  std::vector<std::string> args = spec.args;
  std::vector<char*> argv{program.data()};
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = child_environment(spec);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  const int rc = ::posix_spawn(&pid_, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);

  // Our copies of the child's ends go in any case.
  for (int* fd : {&in[0], &out[1], &err[1]}) close_fd(*fd);
  // With the child's ends closed on our side, a read here reports end of stream once the last
  // holder of the write end is gone.
  in_fd_ = in[1];
  out_fd_ = out[0];
  err_fd_ = err[0];
  // posix_spawn returns the error number itself. The destructor does not run for a constructor
  // that throws, so the pipes are closed by hand.
  if (rc != 0) {
    pid_ = -1;
    close_fd(in_fd_);
    close_fd(out_fd_);
    close_fd(err_fd_);
    throw std::runtime_error("cannot start " + program + ": " + std::strerror(rc));
  }
  if (spec.input) {
    input_ = *spec.input;
    ::fcntl(in_fd_, F_SETFL, ::fcntl(in_fd_, F_GETFL) | O_NONBLOCK);
    // pump() closes the input only after a write attempt, so empty input is closed here to give
    // the child its end of file at once.
    if (input_.empty()) close_fd(in_fd_);
  }
}

ChildProcess::~ChildProcess() {
  // Without the pid_ > 0 test, kill(-1) would signal every process the test may reach.
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  close_fd(in_fd_);
  close_fd(out_fd_);
  close_fd(err_fd_);
}

void ChildProcess::close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// done is asked before the first poll, so data already buffered answers without waiting, and again
// on giving up. A poll that times out just loops back to the deadline check.
bool ChildProcess::pump(Clock::time_point deadline, const std::function<bool()>& done) {
  for (;;) {
    if (done()) return true;
    std::vector<pollfd> fds;
    if (in_fd_ >= 0) fds.push_back({in_fd_, POLLOUT, 0});
    if (out_fd_ >= 0) fds.push_back({out_fd_, POLLIN, 0});
    if (err_fd_ >= 0) fds.push_back({err_fd_, POLLIN, 0});
    if (fds.empty()) return done();
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return done();
    const int n = ::poll(fds.data(), fds.size(), static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) continue;
    for (const pollfd& p : fds) {
      if (p.revents == 0) continue;
      if (p.fd == in_fd_) {
        // The descriptor is non-blocking, so a write may take only part. For 100000 bytes the
        // first offers 65536; if all are taken the next offers 34464, and closing then gives the
        // child end of file. An error such as EPIPE drops the rest.
        const ssize_t w = ::write(in_fd_, input_.data() + input_done_,
                                  std::min<std::size_t>(input_.size() - input_done_, 65536));
        if (w > 0) input_done_ += static_cast<std::size_t>(w);
        if ((w < 0 && errno != EAGAIN && errno != EINTR) || input_done_ == input_.size()) {
          close_fd(in_fd_);
        }
        continue;
      }
      char buf[65536];
      const ssize_t r = ::read(p.fd, buf, sizeof buf);
      if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      std::string& sink = p.fd == out_fd_ ? out_ : err_;
      if (r > 0) {
        sink.append(buf, static_cast<std::size_t>(r));
      } else {
        close_fd(p.fd == out_fd_ ? out_fd_ : err_fd_);
      }
    }
  }
}

std::optional<std::string> ChildProcess::read_line(std::chrono::milliseconds timeout) {
  pump(Clock::now() + timeout, [this] { return out_.find('\n') != std::string::npos; });
  const auto nl = out_.find('\n');
  if (nl == std::string::npos) return std::nullopt;
  std::string line = out_.substr(0, nl);
  // Later lines stay buffered: after "a\nb\nc", two calls return "a" and "b", and "c" stays in
  // out_ until its line feed arrives.
  out_.erase(0, nl + 1);
  return line;
}

// Output is drained before waiting, since a child blocked on a full pipe could not end. Unsent
// input does not hold this up. The exit status is handed out once; a later call returns nothing.
std::optional<ExitInfo> ChildProcess::finish(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  pump(deadline, [this] { return out_fd_ < 0 && err_fd_ < 0; });
  while (pid_ > 0 && !reaped_) {
    int status = 0;
    // Asked at least once even after the deadline, so a child that has already ended is reported
    // with its status, not as timed out.
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      return decode(status);
    }
    if (r < 0 && errno != EINTR) return std::nullopt;
    if (Clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
      }
      reaped_ = true;
      break;
    }
    std::this_thread::sleep_for(5ms);
  }
  return std::nullopt;
}

// Once the child is reaped its pid may be given to another process, hence the check.
bool ChildProcess::send_signal(int sig) { return pid_ > 0 && !reaped_ && ::kill(pid_, sig) == 0; }

void ChildProcess::close_stdout() { close_fd(out_fd_); }

RunResult run_kiv(const std::vector<std::string>& args, std::optional<std::string> input,
                  const std::vector<std::pair<std::string, std::string>>& set_env,
                  std::chrono::milliseconds timeout) {
  ChildSpec spec;
  spec.program = kiv_exe();
  spec.args = args;
  spec.input = std::move(input);
  spec.set_env = set_env;
  return run_child(spec, timeout);
}

RunResult run_child(const ChildSpec& spec, std::chrono::milliseconds timeout) {
  ChildProcess child(spec);
  RunResult result;
  auto exit = child.finish(timeout);
  result.timed_out = !exit.has_value();
  if (exit) result.exit = *exit;
  // Copied on a timeout too, so a failed test can show what the child wrote before it was killed.
  result.out = child.out();
  result.err = child.err();
  return result;
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (condition()) return true;
    // Checked after the condition, so even a timeout of zero asks once.
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
}

bool environment_holds(std::uint32_t pid, const std::string& entry) {
  const auto env = common::process::environment_of(pid);
  return env && std::find(env->begin(), env->end(), entry) != env->end();
}

}  // namespace testing_support
