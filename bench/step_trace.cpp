// Which functions of an executable a command runs on this machine's own CPU:
// it steps the command one instruction at a time under ptrace and writes,
// once each, the names of the symbols whose code it executed.
//
// valgrind would be the usual tool, but it shows the program another CPU: it
// hides the vDSO (so the C library's start-up never sets it up) and lacks
// AVX-512 (so every string function resolves to another variant than the one
// a hook really runs). A hook executes a few hundred thousand instructions,
// which stepping covers in a second or two.
//
//   step_trace SYMBOLS OUT -- PROGRAM ARGS...
//
// SYMBOLS is `nm -n -S --defined-only PROGRAM`'s output; the names go to the
// file OUT, a line each. Only the first thread is followed; the command's
// exit status is step_trace's.
#include <sys/ptrace.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <unordered_set>
#include <vector>

namespace {

struct Symbol {
  std::uint64_t start = 0;
  std::uint64_t size = 0;
  std::string name;
};

// The code symbols (types T, t, W, w, i) that have a size, by address.
std::vector<Symbol> read_symbols(const char* path) {
  std::vector<Symbol> symbols;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string address, size, type, name;
    if (!(fields >> address >> size >> type >> name)) continue;  // no size
    if (type.size() != 1 || std::string_view("TtWwi").find(type[0]) == std::string_view::npos) {
      continue;
    }
    symbols.push_back({std::stoull(address, nullptr, 16), std::stoull(size, nullptr, 16), name});
  }
  std::stable_sort(symbols.begin(), symbols.end(),
                   [](const Symbol& a, const Symbol& b) { return a.start < b.start; });
  return symbols;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5 || std::strcmp(argv[3], "--") != 0) {
    std::fprintf(stderr, "usage: step_trace SYMBOLS OUT -- PROGRAM ARGS...\n");
    return 2;
  }
  const std::vector<Symbol> symbols = read_symbols(argv[1]);
  if (symbols.empty()) {
    std::fprintf(stderr, "step_trace: no code symbols in %s\n", argv[1]);
    return 2;
  }

  const pid_t child = fork();
  if (child < 0) {
    std::perror("fork");
    return 2;
  }
  if (child == 0) {
    ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    execvp(argv[4], argv + 4);
    std::perror(argv[4]);
    _exit(127);
  }

  int status = 0;
  // The first stop is the exec's SIGTRAP.
  if (waitpid(child, &status, 0) != child || !WIFSTOPPED(status)) {
    std::fprintf(stderr, "step_trace: %s did not start\n", argv[4]);
    return 2;
  }
  // The data argument is a pointer-sized value.
  const auto as_data = [](long value) { return reinterpret_cast<void*>(value); };
  if (ptrace(PTRACE_SETOPTIONS, child, nullptr, as_data(PTRACE_O_EXITKILL)) != 0) {
    std::perror("step_trace: PTRACE_SETOPTIONS");
    return 2;
  }

  // A trace cut short would name only part of the road: the tracer fails
  // instead of writing it.
  std::unordered_set<std::uint64_t> seen;
  int deliver = 0;
  for (;;) {
    if (ptrace(PTRACE_SINGLESTEP, child, nullptr, as_data(deliver)) != 0) {
      std::perror("step_trace: PTRACE_SINGLESTEP");
      return 2;
    }
    if (waitpid(child, &status, 0) != child) {
      std::perror("step_trace: waitpid");
      return 2;
    }
    if (WIFEXITED(status) || WIFSIGNALED(status)) break;
    deliver = WSTOPSIG(status) == SIGTRAP ? 0 : WSTOPSIG(status);
    user_regs_struct regs{};
    if (ptrace(PTRACE_GETREGS, child, nullptr, &regs) != 0) {
      std::perror("step_trace: PTRACE_GETREGS");
      return 2;
    }
    seen.insert(regs.rip);
  }

  std::set<std::string> names;
  for (const std::uint64_t ip : seen) {
    auto it = std::upper_bound(symbols.begin(), symbols.end(), ip,
                               [](std::uint64_t a, const Symbol& s) { return a < s.start; });
    if (it == symbols.begin()) continue;
    --it;
    // Aliases share an address (a constructor's variants, a C function's
    // public and internal names): every one of them is named.
    const std::uint64_t start = it->start;
    if (ip >= start + it->size) continue;  // between functions, or the vDSO
    for (auto alias = it;; --alias) {
      if (alias->start == start) names.insert(alias->name);
      if (alias == symbols.begin() || alias->start != start) break;
    }
  }
  std::FILE* out = std::fopen(argv[2], "w");
  if (out == nullptr) {
    std::perror(argv[2]);
    return 2;
  }
  for (const auto& name : names) std::fprintf(out, "%s\n", name.c_str());
  if (std::fclose(out) != 0) {
    std::perror(argv[2]);
    return 2;
  }

  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}
