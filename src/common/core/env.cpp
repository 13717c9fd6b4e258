/*
 * Looks variables up with getenv and checks a value as UTF-8 before handing out a copy.
 */
#include "common/core/env.h"

#include <cstdlib>

#include "common/core/hook_road.h"
#include "common/text/utf8.h"

namespace common::env {

KIV_HOOK_ROAD std::optional<std::string> get(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  std::string value(v);
  if (!utf8::is_valid(value)) return std::nullopt;
  return value;
}

KIV_HOOK_ROAD std::optional<std::string> get_non_empty(const char* name) {
  auto v = get(name);
  if (v && v->empty()) return std::nullopt;
  return v;
}

// Skips the UTF-8 check, so a variable can be present here while get answers nothing.
bool is_present(const char* name) { return std::getenv(name) != nullptr; }

}  // namespace common::env
