#include "support/fake_claude.h"

#include <cstdlib>

namespace testing_support {

namespace fs = std::filesystem;

std::vector<std::string> FakeClaudeCall::args() const {
  return argv.empty() ? argv : std::vector<std::string>(argv.begin() + 1, argv.end());
}

std::optional<std::string> FakeClaudeCall::env_value(const std::string& name) const {
  for (const auto& entry : env) {
    // The '=' in the prefix keeps "PATH" from matching "PATHS=x".
    if (entry.rfind(name + "=", 0) == 0) return entry.substr(name.size() + 1);
  }
  return std::nullopt;
}

FakeClaude::FakeClaude(const fs::path& root, bool with_zub)
    : bin_(root / "fake-bin"), record_(root / "fake-claude") {
  fs::create_directories(bin_);
  fs::create_directories(record_ / "queue");
  // create_symlink throws when the link already exists, so each object needs a root of its own.
  fs::create_symlink(fakes_dir() / "claude", bin_ / "claude");
  if (with_zub) fs::create_symlink(fakes_dir() / "zub", bin_ / "zub");
  const char* path = std::getenv("PATH");
  env_.set("PATH", bin_.string() + ":" + (path ? path : "/usr/bin:/bin"));
  env_.set("FAKE_CLAUDE_DIR", record_.string());
}

void FakeClaude::queue(int n, const nlohmann::json& answer) const {
  write_file(record_ / "queue" / (std::to_string(n) + ".json"), answer.dump());
}

void FakeClaude::queue_default(const nlohmann::json& answer) const {
  write_file(record_ / "queue" / "default.json", answer.dump());
}

void FakeClaude::keep_prompts() const { write_file(record_ / "keep_prompts", ""); }

int FakeClaude::call_count() const {
  // Runs are only ever added: count on from the last count.
  int n = counted_;
  while (fs::exists(record_ / "calls" / std::to_string(n + 1))) ++n;
  counted_ = n;
  return n;
}

FakeClaudeCall FakeClaude::call(int n) const {
  const fs::path dir = record_ / "calls" / std::to_string(n);
  FakeClaudeCall call;
  call.name = read_file(dir / "name");
  const std::string argv = read_file(dir / "argv.json");
  // Parsing an empty text would throw, so the list is left empty instead.
  if (!argv.empty()) call.argv = nlohmann::json::parse(argv).get<std::vector<std::string>>();
  const std::string env = read_file(dir / "env.json");
  if (!env.empty()) call.env = nlohmann::json::parse(env).get<std::vector<std::string>>();
  call.cwd = read_file(dir / "cwd");
  // The file's existence separates input that was read but empty from input never read.
  if (fs::exists(dir / "stdin")) call.stdin_text = read_file(dir / "stdin");
  call.done = fs::exists(dir / "done");
  call.waiting = fs::exists(dir / "waiting");
  if (const std::string pid = read_file(dir / "pid"); !pid.empty()) call.pid = std::stoi(pid);
  return call;
}

std::string FakeClaude::json_result(const std::string& text) {
  // The keys come out sorted: "hi" gives {"is_error":false,"result":"hi","type":"result"}.
  return nlohmann::json{{"type", "result"}, {"is_error", false}, {"result", text}}.dump();
}

}  // namespace testing_support
