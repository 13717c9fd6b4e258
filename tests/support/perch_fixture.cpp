#include "support/perch_fixture.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "common/kivery.h"
#include "common/messaging/registry.h"
#include "common/perch.h"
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
  ASSERT_TRUE(common::kivery::write_info(spec.id, info).ok()) << spec.id;
  if (spec.ready) {
    EXPECT_TRUE(common::kivery::write_ready_file(spec.id).ok());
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
