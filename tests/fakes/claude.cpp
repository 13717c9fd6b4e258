// A stand-in for Claude Code's `claude` program (the build also copies it as
// `zub`), for tests that put it first on PATH. Every run records what it was
// given and answers what the test queued for it.
//
// The folder named by $FAKE_CLAUDE_DIR holds everything:
//
//   calls/<n>/        one folder per run, n = 1, 2, ... in start order; it
//                     appears with the five files below in it
//     pid             its process id
//     name            the base name it ran under ("claude" or "zub")
//     argv.json       the whole argv as a JSON array (argv[0] included)
//     env.json        the environment as a JSON array of "NAME=VALUE"
//     cwd             the working directory
//     stdin           standard input, byte for byte (absent when not read;
//                     appears whole)
//     waiting         present once it waits for "wait_for" (see below)
//     done            CLOCK_MONOTONIC nanoseconds when the run finished
//                     (absent while it runs, and for a hung run)
//   queue/<n>.json    the answer of run n; else queue/default.json; else
//                     empty output and exit 0. Members, all optional:
//     "stdout", "stderr"  texts written to the two streams
//     "exit"              the exit status (default 0)
//     "fail_on"           a text: a run whose input holds it exits 1
//                         whatever "exit" says (every turn on one input
//                         fails, wherever it falls among the runs)
//     "delay_ms"          a wait before answering
//     "read_stdin"        false: close standard input unread (default true)
//     "wait_for"          a path: after reading its input, wait until
//                         something exists there, then answer
//     "hang"              true: after answering, never end (until killed)
//     "signal_parent"     true: after answering, send SIGTERM to the parent
//                         (the stop that reaches a wrapper as its turn ends)
//     "kill_self"         true: after answering, end by SIGTERM (as a stop
//                         from outside ends it)
//     "kill_self_signal"  a signal number: after answering, end by it
//                         (SIGKILL: as the out-of-memory killer ends it)
//     "keep_prompt"       whether to keep the input in the session's
//                         transcript (below); default: keep_prompts exists
//   keep_prompts      when present, every run that reads its input keeps
//                     it, as the client does before the model answers:
//                     one "user" line appended to
//                     <config>/projects/<cwd, encoded>/<session id>.jsonl,
//                     <config> being $CLAUDE_CONFIG_DIR (else ~/.claude)
//
// Without $FAKE_CLAUDE_DIR it reads its input and exits 0 silently.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

namespace {

void write_all(int fd, const std::string& s) {
  std::size_t done = 0;
  while (done < s.size()) {
    const ssize_t n = ::write(fd, s.data() + done, s.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a reader that went away: nothing to do about it
    done += static_cast<std::size_t>(n);
  }
}

void write_file(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Written beside and renamed into place, so a reader never sees it half.
void write_file_whole(const std::string& path, const std::string& text) {
  write_file(path + ".part", text);
  ::rename((path + ".part").c_str(), path.c_str());
}

std::string read_stdin() {
  std::string all;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(0, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    all.append(buf, static_cast<std::size_t>(n));
  }
  return all;
}

nlohmann::json read_json(const std::string& path) {
  std::ifstream in(path);
  if (!in) return nullptr;
  std::stringstream text;
  text << in.rdbuf();
  try {
    return nlohmann::json::parse(text.str());
  } catch (const nlohmann::json::exception&) {
    return nullptr;
  }
}

std::string dump(const nlohmann::json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The session id of a run: the argument after --resume or --session-id.
std::string session_of(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--resume") == 0 || std::strcmp(argv[i], "--session-id") == 0) {
      return argv[i + 1];
    }
  }
  return "";
}

// Appends `prompt` to the session's transcript, where the client keeps it.
void keep_prompt(int argc, char** argv, const std::string& prompt) {
  const std::string session = session_of(argc, argv);
  if (session.empty()) return;
  std::string config;
  if (const char* dir = std::getenv("CLAUDE_CONFIG_DIR"); dir != nullptr && *dir != '\0') {
    config = dir;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    config = std::string(home) + "/.claude";
  } else {
    return;
  }
  char cwd[4096];
  std::string folder = ::getcwd(cwd, sizeof cwd) ? cwd : "";
  for (char& c : folder) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!keep) c = '-';
  }
  const std::string projects = config + "/projects";
  ::mkdir(config.c_str(), 0700);
  ::mkdir(projects.c_str(), 0700);
  ::mkdir((projects + "/" + folder).c_str(), 0700);
  const nlohmann::json line{{"type", "user"}, {"message", {{"role", "user"}, {"content", prompt}}}};
  std::ofstream(projects + "/" + folder + "/" + session + ".jsonl",
                std::ios::binary | std::ios::app)
      << dump(line) << "\n";
}

long long monotonic_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

}  // namespace

int main(int argc, char** argv) {
  const char* dir_env = std::getenv("FAKE_CLAUDE_DIR");
  if (dir_env == nullptr || *dir_env == '\0') {
    (void)read_stdin();
    return 0;
  }
  const std::string dir = dir_env;
  ::mkdir((dir + "/calls").c_str(), 0700);

  // The run's folder is filled under a name of its own, then takes the
  // first free number by a rename, which fails onto a number taken (a
  // folder never empty). So every numbered run names its pid and what it
  // was given: one killed as it starts (a stop, a power loss) is seen to
  // have ended, rather than to be starting for ever.
  const std::string fresh = dir + "/calls/.new-" + std::to_string(::getpid());
  if (::mkdir(fresh.c_str(), 0700) != 0 && errno != EEXIST) return 97;
  write_file(fresh + "/pid", std::to_string(::getpid()));
  const char* slash = std::strrchr(argv[0], '/');
  write_file(fresh + "/name", slash ? slash + 1 : argv[0]);
  nlohmann::json args = nlohmann::json::array();
  for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
  write_file(fresh + "/argv.json", dump(args));
  nlohmann::json env = nlohmann::json::array();
  for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
  write_file(fresh + "/env.json", dump(env));
  char cwd[4096];
  write_file(fresh + "/cwd", ::getcwd(cwd, sizeof cwd) ? cwd : "");
  int n = 1;
  std::string call;
  for (;; ++n) {
    call = dir + "/calls/" + std::to_string(n);
    if (::rename(fresh.c_str(), call.c_str()) == 0) break;
    if (errno != EEXIST && errno != ENOTEMPTY) return 97;
  }

  nlohmann::json answer = read_json(dir + "/queue/" + std::to_string(n) + ".json");
  if (!answer.is_object()) answer = read_json(dir + "/queue/default.json");
  if (!answer.is_object()) answer = nlohmann::json::object();

  bool failing = false;
  if (answer.value("read_stdin", true)) {
    const std::string input = read_stdin();
    const std::string fail_on = answer.value("fail_on", std::string());
    failing = !fail_on.empty() && input.find(fail_on) != std::string::npos;
    write_file_whole(call + "/stdin", input);
    struct stat keep {};
    const bool keeps = ::stat((dir + "/keep_prompts").c_str(), &keep) == 0;
    if (answer.value("keep_prompt", keeps)) keep_prompt(argc, argv, input);
  } else {
    ::close(0);
  }
  if (const std::string wait_for = answer.value("wait_for", std::string()); !wait_for.empty()) {
    write_file_whole(call + "/waiting", "");
    struct stat st {};
    while (::stat(wait_for.c_str(), &st) != 0) {
      const timespec tick{0, 10 * 1000000L};
      ::nanosleep(&tick, nullptr);
    }
  }
  if (const int delay = answer.value("delay_ms", 0); delay > 0) {
    const timespec wait{delay / 1000, (delay % 1000) * 1000000L};
    ::nanosleep(&wait, nullptr);
  }
  write_all(1, answer.value("stdout", std::string()));
  write_all(2, answer.value("stderr", std::string()));
  if (answer.value("signal_parent", false)) ::kill(::getppid(), SIGTERM);
  if (answer.value("kill_self", false)) ::raise(SIGTERM);
  if (const int signal = answer.value("kill_self_signal", 0); signal > 0) ::raise(signal);
  if (answer.value("hang", false)) {
    for (;;) ::pause();
  }
  write_file(call + "/done", std::to_string(monotonic_ns()));
  return failing ? 1 : answer.value("exit", 0);
}
