// The rule for a well-formed agent id and its check. Agent ids name perch
// directories, files, branches and command-line arguments, so every id that
// comes from outside passes this check before it becomes any of those. An id
// is 1 to 64 bytes of ASCII letters, ASCII digits, "_" and "-". The perch of
// a live agent's psyche is named after the agent: its id followed by
// "-psyche".
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "common/core/result.h"

namespace common::id_validate {

/// The longest well-formed agent id, in bytes (every allowed character is one byte).
inline constexpr std::size_t MAX_AGENT_ID_LEN = 64;

/// The error of the check: the rejected id exactly as it was passed.
struct InvalidAgentId {
  std::string id;

  /// "invalid agent_id '<id>': must match [A-Za-z0-9_-]{1,64}"
  std::string message() const;
  bool operator==(const InvalidAgentId&) const = default;
};

/// Success, or the InvalidAgentId of a rejected id. Allocates nothing on success.
class [[nodiscard]] AgentIdCheck {
 public:
  AgentIdCheck() = default;
  explicit AgentIdCheck(InvalidAgentId invalid) : invalid_(std::move(invalid)), failed_(true) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  /// The rejected id; only meaningful when !ok().
  const InvalidAgentId& invalid() const { return invalid_; }
  /// The message of the rejection (as Status::error gives it); empty when ok().
  std::string error() const { return failed_ ? invalid_.message() : std::string(); }
  /// The same outcome as a plain Status carrying the message.
  Status status() const { return failed_ ? Status::failure(invalid_.message()) : Status(); }

 private:
  InvalidAgentId invalid_;
  bool failed_ = false;
};

/// Success when `id` is 1 to 64 bytes of [A-Za-z0-9_-]; otherwise the
/// rejection holding the whole id.
AgentIdCheck validate_agent_id(std::string_view id);

/// What follows an agent's id in the id of its psyche's perch.
inline constexpr std::string_view PSYCHE_SUFFIX = "-psyche";

/// The perch id of the psyche of `self_id`: the id followed by "-psyche".
std::string psyche_perch_id(std::string_view self_id);

}  // namespace common::id_validate
