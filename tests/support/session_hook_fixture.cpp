/*
 * Prepares the surroundings of a session-start hook, and gives tests the means to run one and to
 * look at what it left. The constructor clears the variables and moves the process into the
 * project directory, and the destructor moves it back. Tests can write records with perch, build
 * the hook's JSON with hook_input, pass it to host, and then read the outcome through session_of
 * and spooled.
 */
#include "support/session_hook_fixture.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/home/kivery.h"
#include "common/home/perch.h"
#include "common/messaging/spool.h"

namespace testing_support {

namespace fs = std::filesystem;
using common::types::InfoJson;

SessionHookTest::SessionHookTest() {
  for (const char* name :
       {"KIV_SESSION_ID", "CLAUDE_CODE_TEAM_NAME", "KIV_HANDOFF_CHILD", "NUQ_TRAMPOLINE_GUARD",
        "KIV_ECHO_COMMUNE", "KIV_SKIP_RESUME", "NUQ_WRAPPER_HANDOFF", "KIV_UNDER_WRAPPER",
        "CLAUDE_PLUGIN_ROOT", "NUQ_OVERRIDE_PKG_VERSION"}) {
    env_.unset(name);
  }
  env_.set("CLAUDE_ENV_FILE", env_file().string());
  fs::create_directories(env_file().parent_path());
  fs::create_directories(project());
  fs::create_directories(root() / "user");
  // The working directory belongs to the whole process, so the old one is saved before the change;
  // a later test would otherwise start in this test's project.
  saved_cwd_ = fs::current_path();
  fs::current_path(project());
}

SessionHookTest::~SessionHookTest() {
  std::error_code ec;
  // The error_code overload keeps a failed change from throwing out of the destructor, which would
  // end the test program.
  fs::current_path(saved_cwd_, ec);
}

std::unique_ptr<HookHost> SessionHookTest::host(const std::string& input,
                                                const std::vector<std::string>& args,
                                                const std::optional<fs::path>& exe) {
  std::vector<std::string> argv = {(exe ? *exe : kiv_exe()).string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return std::make_unique<HookHost>(argv, input, root());
}

void SessionHookTest::perch(const std::string& id, common::types::PerchState state,
                            common::types::PidValue pid, const std::string& session,
                            std::optional<std::uint32_t> parent_pid, bool ready) {
  InfoJson info = InfoJson::create(id, "listen", 1, session, state, parent_pid, "/p");
  // The record is created without this pid, so it has to be set before write_info stores it.
  info.pid = std::move(pid);
  ASSERT_TRUE(common::kivery::write_info(id, info).ok());
  if (ready) {
    EXPECT_TRUE(common::kivery::write_ready_file(id).ok());
  }
}

std::string SessionHookTest::session_of(const std::string& id) {
  const auto record = common::kivery::read_info(id);
  return record ? record->session_id : std::string();
}

std::vector<std::string> SessionHookTest::spooled(const std::string& id) {
  std::vector<std::string> bodies;
  // A perch without a directory counts as having nothing spooled. A spool that cannot be read
  // gives one marker entry instead, so a test that expects an empty list fails rather than passes.
  if (!fs::exists(common::kivery::perch_dir(id))) return bodies;
  auto rows = common::spool::peek_all(id, common::kivery::kivery_dir());
  if (!rows.ok()) return {"<spool unreadable>"};
  for (const auto& row : *rows) bodies.push_back(row.from_id + "|" + row.body);
  return bodies;
}

std::string hook_input(const std::optional<std::string>& session_id,
                       const std::optional<std::string>& source,
                       const std::optional<std::string>& agent_type) {
  // The ordered variant keeps members in the order they are added here. An absent option leaves
  // its key out altogether, which is a different input from a null or an empty string.
  nlohmann::ordered_json in = nlohmann::ordered_json::object();
  if (session_id) in["session_id"] = *session_id;
  in["transcript_path"] = "/home/u/.claude/projects/p/t.jsonl";
  in["cwd"] = "/home/u/p";
  in["hook_event_name"] = "SessionStart";
  if (source) in["source"] = *source;
  if (agent_type) in["agent_type"] = *agent_type;
  return in.dump();
}

}  // namespace testing_support
