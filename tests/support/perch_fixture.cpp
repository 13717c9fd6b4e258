/*
 * Writes perch records and ready markers for tests, and reads them back. make_perch goes through
 * the kivery's own writers, while make_perch_as_older_build writes info.json and ready straight
 * into the directory and then checks that the change file is as it was before. poll_is_up joins
 * the record, the marker and the registry into one answer.
 */
#include "support/perch_fixture.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "common/home/kivery.h"
#include "common/home/perch.h"
#include "common/messaging/registry.h"
#include "common/platform/private_fs.h"
#include "support/temp_home.h"

namespace testing_support {

void make_perch(const PerchSpec& spec) {
  auto info = common::types::InfoJson::create(spec.id, "listen", 0, spec.session, spec.state,
                                              std::nullopt, spec.cwd);
  info.pid =
      spec.pid ? common::types::PidValue::number(*spec.pid) : common::types::PidValue::text("BUSY");
  if (!spec.started.empty()) info.started = spec.started;
  info.parent_id = spec.parent_id;
  info.project_history = spec.history;
  // ASSERT_TRUE returns from this function only: after a failed record write no ready file is
  // made, but the calling test runs on unless it checks for the failure.
  ASSERT_TRUE(common::kivery::write_info(spec.id, info).ok()) << spec.id;
  if (spec.ready) {
    EXPECT_TRUE(common::kivery::write_ready_file(spec.id).ok());
  }
}

void make_perch_as_older_build(const std::string& dir_name, const common::types::InfoJson& info) {
  const auto change_file = common::kivery::perch_changes_file();
  // Existence is kept apart from the text, because a missing file and an empty one both give an
  // empty `before`.
  const bool had_change_file = std::filesystem::exists(change_file);
  const std::string before = had_change_file ? read_file(change_file) : std::string();
  const std::filesystem::path dir = common::kivery::perch_dir(dir_name);
  ASSERT_TRUE(common::private_fs::ensure_private_dir(dir, "perch directory").ok()) << dir_name;
  ASSERT_TRUE(
      common::kivery::atomic_write_string(dir / "info.json", common::types::to_json_text(info))
          .ok())
      << dir_name;
  write_file(dir / "ready", "");
  EXPECT_EQ(std::filesystem::exists(change_file), had_change_file);
  if (had_change_file) {
    EXPECT_EQ(read_file(change_file), before);
  }
}

bool is_ready(const std::string& id) {
  return std::filesystem::exists(common::kivery::ready_file(id));
}

bool poll_is_up(const std::string& id, std::uint32_t pid) {
  const auto info = common::kivery::read_info(id);
  return info && info->pid.as_number() == pid && is_ready(id) &&
         common::registry::lookup_pid(id, common::kivery::kivery_dir()) == pid;
}

}  // namespace testing_support
