// Stands in for the psyche wrapper that `kiv live start` spawns. Tests copy
// it to a file named "kiv" (so it counts as our executable) and point
// KIV_TEST_PSYCHE_WRAPPER_EXE at the copy. Run as
//   kiv _psyche-wrapper <self_id> <period> <gen> <session_name>
// it writes what it was started with to $STANDIN_DIR/record-<pid>.json:
//   {"argv": [...], "env": {...}, "cwd": "...", "fds": [0, 1, 2],
//    "stdio": ["/dev/null", ...], "pid": N, "sid": N, "child": N}
// and then, as the environment tells it:
//   STANDIN_EXIT=1          exits at once;
//   STANDIN_CHILD=1         starts a child process that only sleeps (its pid
//                           is "child" in the record);
//   STANDIN_PUBLISH_MS=N    writes the psyche's wrapper-state.json after N ms
//                           (session_uuid $STANDIN_SESSION_UUID, gen <gen>);
//                           without it, never;
// and ends once the psyche's ready file ($NUQ_HOME/kivery/<id>-psyche/ready)
// is gone. Run with any other arguments it only sleeps. Every process of it
// ends after $STANDIN_LIFETIME_S seconds (default 60) whatever happens, so a
// failed test leaves nothing running for long.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

std::string env_or(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : fallback;
}

void write_whole(const std::string& path, const std::string& text) {
  const std::string tmp = path + ".tmp" + std::to_string(::getpid());
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
  }
  std::rename(tmp.c_str(), path.c_str());
}

std::vector<int> open_fds() {
  std::vector<int> fds;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return fds;
  const int own = ::dirfd(dir);
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    const int fd = std::atoi(e->d_name);
    if (fd != own) fds.push_back(fd);
  }
  ::closedir(dir);
  std::sort(fds.begin(), fds.end());
  return fds;
}

std::string link_of(const std::string& path) {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
  return n < 0 ? std::string() : std::string(buf, static_cast<std::size_t>(n));
}

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

void sleep_until(Clock::time_point end) {
  while (Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<int> fds = open_fds();
  const auto end_of_life =
      Clock::now() + std::chrono::seconds(std::atoi(env_or("STANDIN_LIFETIME_S", "60").c_str()));
  if (argc < 6 || std::strcmp(argv[1], "_psyche-wrapper") != 0) {
    sleep_until(end_of_life);
    return 0;
  }
  const std::string self_id = argv[2];
  const std::string gen = argv[4];

  nlohmann::json record;
  record["argv"] = nlohmann::json::array();
  for (int i = 0; i < argc; ++i) record["argv"].push_back(argv[i]);
  record["env"] = nlohmann::json::object();
  for (char** e = environ; *e != nullptr; ++e) {
    const char* eq = std::strchr(*e, '=');
    if (eq != nullptr) record["env"][std::string(*e, static_cast<std::size_t>(eq - *e))] = eq + 1;
  }
  char cwd[PATH_MAX];
  record["cwd"] = ::getcwd(cwd, sizeof cwd) != nullptr ? cwd : "";
  record["fds"] = fds;
  record["stdio"] = {link_of("/proc/self/fd/0"), link_of("/proc/self/fd/1"),
                     link_of("/proc/self/fd/2")};
  record["pid"] = ::getpid();
  record["sid"] = ::getsid(0);

  if (env_or("STANDIN_CHILD", "") == "1") {
    const pid_t child = ::fork();
    if (child == 0) {
      sleep_until(end_of_life);
      ::_exit(0);
    }
    record["child"] = child;
  }
  const std::string dir = env_or("STANDIN_DIR", "");
  if (!dir.empty()) {
    write_whole(dir + "/record-" + std::to_string(::getpid()) + ".json",
                record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
  if (env_or("STANDIN_EXIT", "") == "1") return 0;

  const std::string psyche_dir = env_or("NUQ_HOME", "") + "/kivery/" + self_id + "-psyche";
  const std::string publish = env_or("STANDIN_PUBLISH_MS", "");
  auto publish_at = Clock::time_point::max();
  if (!publish.empty())
    publish_at = Clock::now() + std::chrono::milliseconds(std::atoi(publish.c_str()));
  while (Clock::now() < end_of_life && exists(psyche_dir + "/ready")) {
    if (Clock::now() >= publish_at) {
      nlohmann::json state;
      state["session_uuid"] = env_or("STANDIN_SESSION_UUID", "standin-session");
      state["gen"] = std::strtoul(gen.c_str(), nullptr, 10);
      state["last_fresh_launch_epoch"] = static_cast<long long>(std::time(nullptr));
      write_whole(psyche_dir + "/wrapper-state.json", state.dump(2));
      publish_at = Clock::time_point::max();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return 0;
}
