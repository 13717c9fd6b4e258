/*
 * Runs the installed client, and the scripts around it, as child processes under an environment
 * built from nothing. client_env composes the variables, run hands them to `env -i` and collects
 * exit and output, and claude and prompt are narrower ways into run. SetUp decides first whether
 * the client is there at all and then makes the directories that the environment names. The free
 * functions find the client and pick apart texts and request bodies.
 */
#include "support/real_client_fixture.h"

#include <unistd.h>

#include <cstdlib>

namespace testing_support {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

const fs::path kSource = KIV_SOURCE_DIR;
constexpr const char* kSystemPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

}  // namespace

fs::path claude_exe() { return fs::path(KIV_CLAUDE_CODE_DIR) / "node_modules" / ".bin" / "claude"; }

// The search resumes one character after each hit, so overlapping matches count: "aa" occurs twice
// in "aaa".
std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Each assistant message empties the tail, so only what follows the last one remains: user A,
// assistant B, user C, user D gives the text of C and D. Without an assistant message the whole
// list is kept, and a list that ends with one gives no messages.
std::string since_last_answer(const json& body) {
  json tail = json::array();
  for (const auto& m : body.value("messages", json::array())) {
    if (m.value("role", "") == "assistant")
      tail = json::array();
    else
      tail.push_back(m);
  }
  return request_text({{"messages", tail}});
}

void RealClientTest::SetUp() {
  // FAIL and GTEST_SKIP both return from SetUp, and GoogleTest then leaves out the test body, so
  // no test runs without an executable client. Only the exact value "true" of CI turns the skip
  // into a failure.
  if (::access(claude_exe().c_str(), X_OK) != 0) {
    const char* ci = std::getenv("CI");
    if (ci != nullptr && std::string(ci) == "true") {
      FAIL() << "the real Claude Code is not installed in " << KIV_CLAUDE_CODE_DIR
             << " (./test.sh installs it)";
    }
    GTEST_SKIP() << "real Claude Code not installed in " << KIV_CLAUDE_CODE_DIR
                 << " (./test.sh installs it with npm)";
  }
  fs::create_directories(user_home());
  fs::create_directories(config());
  fs::create_directories(project());
  fs::create_directories(root() / "tmp");
}

std::vector<std::string> RealClientTest::client_env(const std::string& base_url, bool sandboxed,
                                                    bool claude_on_path, bool own_retries) const {
  std::string path = kSystemPath;
  if (claude_on_path) path = claude_exe().parent_path().string() + ":" + path;
  std::vector<std::string> env{"PATH=" + path,
                               "HOME=" + user_home().string(),
                               "CLAUDE_CONFIG_DIR=" + config().string(),
                               "NUQ_HOME=" + home().string(),
                               "TMPDIR=" + (root() / "tmp").string(),
                               "SHELL=/bin/bash",
                               "LANG=C.UTF-8",
                               "ANTHROPIC_BASE_URL=" + base_url,
                               "ANTHROPIC_API_KEY=test-key",
                               "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1"};
  if (!own_retries) env.push_back("CLAUDE_CODE_MAX_RETRIES=0");
  if (sandboxed) env.push_back("IS_SANDBOX=1");
  return env;
}

RunResult RealClientTest::run(const std::string& program, const std::vector<std::string>& args,
                              const std::string& base_url, const fs::path& cwd) {
  ChildSpec spec;
  spec.program = "/usr/bin/env";
  // The order of the words matters to env: after -i it takes NAME=VALUE words as the environment,
  // and the first word without "=" is the program to run. The program's own arguments must
  // therefore come last.
  spec.args = {"-i"};
  const auto env = client_env(base_url);
  spec.args.insert(spec.args.end(), env.begin(), env.end());
  spec.args.push_back(program);
  spec.args.insert(spec.args.end(), args.begin(), args.end());
  spec.cwd = cwd.empty() ? project() : cwd;
  ChildProcess child(spec);
  RunResult result;
  const auto end = child.finish(CLIENT_LIMIT);
  // An empty end means the limit passed. The exit field then keeps its default, so callers need to
  // look at timed_out before they trust it; the output is collected either way.
  result.timed_out = !end.has_value();
  if (end) result.exit = *end;
  result.out = child.out();
  result.err = child.err();
  return result;
}

RunResult RealClientTest::claude(const std::vector<std::string>& args,
                                 const MessagesApiDouble& api) {
  return run(claude_exe().string(), args, api.base_url());
}

RunResult RealClientTest::prompt(const std::string& text, const MessagesApiDouble& api,
                                 const std::string& resume) {
  std::vector<std::string> args{"-p", text, "--permission-mode", "bypassPermissions"};
  if (!resume.empty()) args.insert(args.end(), {"--resume", resume});
  auto result = claude(args, api);
  // EXPECT rather than ASSERT, because the fatal macros return without a value and do not compile
  // in a function that returns a result. The caller gets the result even after a failed check.
  EXPECT_FALSE(result.timed_out) << result.err;
  EXPECT_EQ(result.exit.code, 0) << result.out << result.err;
  return result;
}

// Each step needs what the one before it left: the laid-out directory, then the marketplace known
// to the client. The assertions end the sequence at the first failure. No API double takes part,
// so run falls back to its default base URL.
void RealClientTest::install_plugin() {
  const auto laid = run("/bin/bash", {(kSource / "scripts" / "install-plugin.sh").string(), "--exe",
                                      kiv_exe().string(), market().string()});
  ASSERT_EQ(laid.exit.code, 0) << laid.err;
  const auto added =
      run(claude_exe().string(), {"plugin", "marketplace", "add", market().string()});
  ASSERT_EQ(added.exit.code, 0) << added.out << added.err;
  const auto installed = run(claude_exe().string(), {"plugin", "install", "nuq@vantor"});
  ASSERT_EQ(installed.exit.code, 0) << installed.out << installed.err;
}

}  // namespace testing_support
