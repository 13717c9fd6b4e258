// PENDING — placeholder, NOT the real module. The real src/common/types.h is
// being written on another branch; at merge take that file and drop this
// one. It declares only what the listener needs, in the shape assumed here:
// PidValue as std::variant<std::uint32_t, std::string>, InfoJson with a
// `pid` field, parse_info_json and to_json_text. Their temporary definitions
// live in tests/support/PENDING_stubs.cpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/result.h"

namespace common::types {

using PidValue = std::variant<std::uint32_t, std::string>;

enum class PerchState { Listener, Capsule, Live, Psyche, Spine, Touch, Working };

struct InfoJson {
  std::string kiv_id;
  std::string started;
  std::string mode;
  PidValue pid;
  std::string session_id;
  PerchState state = PerchState::Listener;
  std::optional<std::uint32_t> parent_pid;
  std::optional<std::string> parent_id;
  std::optional<std::string> agent_id;
  std::optional<std::string> cwd;
  std::vector<std::string> project_history;
};

Result<InfoJson> parse_info_json(std::string_view text);
std::string to_json_text(const InfoJson& info);

}  // namespace common::types
