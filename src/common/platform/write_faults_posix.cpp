/*
 * Holds one process-wide function pointer that decides whether a write call fails.
 */
#include <atomic>

#include "common/core/hook_road.h"
#include "common/platform/write_faults.h"

namespace common::write_faults {

namespace {

std::atomic<Injector> g_injector{nullptr};

}  // namespace

void set_injector(Injector injector) { g_injector.store(injector); }

KIV_HOOK_ROAD int injected(Call call, const std::filesystem::path& path) {
  // Loaded once, so a clear in between cannot make the tested pointer null before the call.
  const Injector injector = g_injector.load(std::memory_order_relaxed);
  return injector ? injector(call, path) : 0;
}

}  // namespace common::write_faults
