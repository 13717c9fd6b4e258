// Test helper: writes a perch as a poll or setup would leave it, with the
// fields a test cares about.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/home/types.h"

namespace testing_support {

struct PerchSpec {
  std::string id{};
  std::string session = "S";
  common::types::PerchState state = common::types::PerchState::Listener;
  /// The serving process; nothing writes "BUSY".
  std::optional<std::uint32_t> pid{};
  bool ready = true;
  /// Empty keeps the stamp of now.
  std::string started{};
  std::optional<std::string> cwd{};
  std::optional<std::string> parent_id{};
  std::vector<std::string> history{};
};

/// Writes the perch's record (and its "ready" file when asked); fails the
/// test on a write error.
void make_perch(const PerchSpec& spec);

/// Writes `info` as the record of perch directory `dir_name` (made when
/// missing) and its "ready" file, as builds older than the kivery's change
/// file set a perch up: that file keeps its text. Fails the test on a write
/// error, or when the change file's text moved.
void make_perch_as_older_build(const std::string& dir_name, const common::types::InfoJson& info);

/// True when the perch's "ready" file exists.
bool is_ready(const std::string& id);

/// True once a poll of `id` run by process `pid` serves the perch: its
/// record names the process, "ready" exists and the registry row is its.
bool poll_is_up(const std::string& id, std::uint32_t pid);

}  // namespace testing_support
