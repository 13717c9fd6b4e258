#include "support/process_chain.h"

#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "support/temp_home.h"

extern char** environ;

namespace testing_support {

namespace fs = std::filesystem;

namespace {

// How long a chain may take to come up or to wind down before we give up.
constexpr auto kDeadline = std::chrono::seconds(20);

}  // namespace

fs::path chain_node_program() { return fakes_dir() / "chain_node"; }

ProcessChain::ProcessChain(const std::vector<Link>& links, const fs::path& scratch) {
  if (links.empty()) throw std::invalid_argument("a chain needs a link");
  static int chains = 0;
  const std::string pidfile = (scratch / ("chain-" + std::to_string(chains++))).string();
  std::vector<std::string> words = {links[0].argv0, pidfile};
  for (std::size_t i = 1; i < links.size(); ++i) {
    words.push_back(links[i].program.string());
    words.push_back(links[i].argv0);
  }
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  const std::string program = links[0].program.string();
  if (::posix_spawn(&top_, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
    throw std::runtime_error("cannot start " + program);
  }

  // Link i writes "<pidfile>.<links below it>"; the last one writes ".0".
  const fs::path leaf_file = pidfile + ".0";
  const auto give_up = std::chrono::steady_clock::now() + kDeadline;
  while (!fs::exists(leaf_file)) {
    if (std::chrono::steady_clock::now() > give_up) {
      stop();
      throw std::runtime_error("process chain did not come up");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  try {
    for (std::size_t i = 0; i < links.size(); ++i) {
      const std::string text = read_file(pidfile + "." + std::to_string(links.size() - 1 - i));
      pids_.push_back(static_cast<std::uint32_t>(std::stoul(text)));
    }
  } catch (...) {
    pids_.clear();
    stop();
    throw;
  }
}

ProcessChain::~ProcessChain() { stop(); }

void ProcessChain::stop() {
  if (top_ <= 0) return;
  // Killing the last link lets each link above it end and reap its child.
  // Without the last link's pid, killing the first one ends them all.
  ::kill(pids_.empty() ? top_ : static_cast<pid_t>(pids_.back()), SIGKILL);
  const auto give_up = std::chrono::steady_clock::now() + kDeadline;
  int status = 0;
  while (::waitpid(top_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > give_up) {
      // Every link dies with its parent, so this ends the rest too.
      ::kill(top_, SIGKILL);
      ::waitpid(top_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  top_ = -1;
}

ScopedProcessName::ScopedProcessName(const char* name) {
  ::prctl(PR_GET_NAME, saved_);
  ::prctl(PR_SET_NAME, name);
}

ScopedProcessName::~ScopedProcessName() { ::prctl(PR_SET_NAME, saved_); }

}  // namespace testing_support
