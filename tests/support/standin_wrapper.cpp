#include "support/standin_wrapper.h"

#include <signal.h>

#include <fstream>

#include "common/platform/process.h"

namespace testing_support {

namespace fs = std::filesystem;

StandInWrapperTest::StandInWrapperTest() {
  // The directory has to exist before the copy, since copy_file does not create parent
  // directories. These calls take no error code, so a failure throws and stops the test in its
  // setup.
  fs::create_directories(root() / "bin");
  fs::create_directories(records_dir());
  fs::copy_file(fakes_dir() / "psyche_wrapper", standin());
  env_.set("KIV_TEST_PSYCHE_WRAPPER_EXE", standin().string());
  env_.set("STANDIN_DIR", records_dir().string());
  env_.set("STANDIN_LIFETIME_S", "30");
  for (const char* v :
       {"STANDIN_EXIT", "STANDIN_CHILD", "STANDIN_PUBLISH_MS", "STANDIN_SESSION_UUID",
        "KIV_SESSION_ID", "NUQ_WRAPPER_HANDOFF", "KIV_UNDER_WRAPPER", "KIV_HANDOFF_CHILD"}) {
    env_.unset(v);
  }
  env_.set("COMPUTERNAME", "standin-host");
}

// Runs before the base class destructor, so the home path and the records are still available
// here.
StandInWrapperTest::~StandInWrapperTest() {
  // Only a process of this test's home: the id of one that ended may have
  // passed on, to a kiv of another test running beside this one too.
  const std::string ours = "NUQ_HOME=" + home().string();
  for (const auto& record : records()) {
    // A record may lack either key, for example when no child was started, so each is looked up
    // before it is read.
    for (const char* key : {"pid", "child"}) {
      if (!record.contains(key)) continue;
      const auto pid = record[key].get<pid_t>();
      // Both tests are needed: the id must belong to a running process, and that process must
      // carry this test's NUQ_HOME. SIGKILL cannot be caught or ignored, so the process gets no
      // chance to hold on.
      if (alive(pid) && environment_holds(static_cast<std::uint32_t>(pid), ours)) {
        ::kill(pid, SIGKILL);
      }
    }
  }
}

std::vector<nlohmann::json> StandInWrapperTest::records() const {
  std::vector<nlohmann::json> out;
  std::error_code ec;
  // With the error code, a directory that cannot be opened gives an empty loop rather than an
  // exception, and so an empty result.
  for (const auto& entry : fs::directory_iterator(records_dir(), ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with("record-") || !name.ends_with(".json")) continue;
    // Parsing without exceptions turns a half-written or damaged file into a discarded value. It
    // is left out below, and a caller that polls can pick it up once the file is complete.
    auto doc = nlohmann::json::parse(read_file(entry.path()), nullptr, false);
    if (!doc.is_discarded()) out.push_back(std::move(doc));
  }
  return out;
}

std::optional<nlohmann::json> StandInWrapperTest::wait_for_record(
    std::chrono::milliseconds timeout) {
  // Waits on parsed records, not on file names, so a file still being written does not end the
  // wait.
  if (!eventually([&] { return !records().empty(); }, timeout)) return std::nullopt;
  // The directory is read again here. Its order is unspecified, so with several records this may
  // be any of them, not the earliest written.
  return records().front();
}

RunResult StandInWrapperTest::kiv(const std::vector<std::string>& args,
                                  const std::vector<std::pair<std::string, std::string>>& set_env) {
  return run_kiv(args, std::nullopt, set_env);
}

bool StandInWrapperTest::alive(pid_t pid) {
  return common::process::is_alive(static_cast<std::uint32_t>(pid));
}

bool StandInWrapperTest::ends(pid_t pid, std::chrono::milliseconds timeout) {
  // Polls rather than waiting on the process, so it also works for a pid that is not a child of
  // the test. A process still running at the timeout gives false.
  return eventually([&] { return !alive(pid); }, timeout);
}

}  // namespace testing_support
