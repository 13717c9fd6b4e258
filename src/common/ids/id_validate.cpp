/*
 * Checks an id byte by byte against a fixed ASCII set and, on a rejection, copies the whole id
 * into the error so that its message can quote it.
 */
#include "common/ids/id_validate.h"

#include "common/core/hook_road.h"

namespace common::id_validate {

namespace {

// Explicit ranges keep the answer independent of the locale, and a byte above 0x7f fails them all
// whether char is signed or not.
bool allowed(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

}  // namespace

std::string InvalidAgentId::message() const {
  return "invalid agent_id '" + id + "': must match [A-Za-z0-9_-]{1,64}";
}

KIV_HOOK_ROAD AgentIdCheck validate_agent_id(std::string_view id) {
  if (id.empty() || id.size() > MAX_AGENT_ID_LEN) {
    return AgentIdCheck(InvalidAgentId{std::string(id)});
  }
  for (char c : id) {
    if (!allowed(c)) return AgentIdCheck(InvalidAgentId{std::string(id)});
  }
  return AgentIdCheck();
}

KIV_HOOK_ROAD std::string psyche_perch_id(std::string_view self_id) {
  return std::string(self_id) + std::string(PSYCHE_SUFFIX);
}

}  // namespace common::id_validate
