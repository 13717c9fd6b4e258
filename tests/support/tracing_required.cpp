/*
 * Tries a real trace of a trivial program to learn whether ptrace is permitted, and tells CI runs
 * from others.
 */
#include "support/tracing_required.h"

#include <cstdlib>
#include <string_view>

#include "support/syscall_trace.h"

namespace testing_support {

std::optional<std::string> tracing_refused() {
  TraceRequest probe;
  probe.argv = {"/bin/true"};
  const TraceResult r = trace_program(probe);
  if (r.permitted) return std::nullopt;
  return r.refused;
}

bool under_ci() {
  const char* ci = std::getenv("CI");
  // CI=1 does not count.
  return ci != nullptr && std::string_view(ci) == "true";
}

}  // namespace testing_support
