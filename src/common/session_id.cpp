/*
 * Tests an id's length, then its bytes, stopping at the first bad one.
 */
#include "common/session_id.h"

namespace common::session_id {

bool is_valid_session_id(std::string_view id) {
  if (id.empty() || id.size() > MAX_SESSION_ID_LEN) return false;
  for (const char c : id) {
    // Unlike isalnum, these ranges ignore the locale and accept negative chars as input.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace common::session_id
