#include "common/handoff.h"

#include "common/env.h"

namespace common::handoff {

std::optional<std::filesystem::path> handoff_available() {
#ifdef KIV_TEST_SEAMS
  if (auto exe = env::get_non_empty("KIV_TEST_HANDOFF_EXE")) return std::filesystem::path(*exe);
#endif
  // Installed builds are not looked for yet, so no handoff is ever pending.
  return std::nullopt;
}

}  // namespace common::handoff
