// Fuzzes the alarm time-spec parsers (kiv::new_alarm::parse_time_spec,
// parse_relative_spec, parse_absolute_spec) and the RFC 3339 reader
// common::agent_ids::parse_rfc3339.
//
// Invariants: nothing throws or overflows (UBSan); a relative spec that
// parses gives, after "+", the current time plus that offset; "<N>m",
// "<N>h" and "<N>h<M>m" with small N and M give N*60, N*3600 and
// N*3600+M*60.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/project/agent_ids.h"
#include "fuzz_check.h"
#include "kiv/alarms.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 256) return 0;
  const std::string_view spec(reinterpret_cast<const char*>(data), size);
  namespace na = kiv::new_alarm;

  (void)na::parse_absolute_spec(spec);
  (void)common::agent_ids::parse_rfc3339(spec);
  const auto any = na::parse_time_spec(spec);
  const auto relative = na::parse_relative_spec(spec);
  if (relative.ok()) {
    const std::int64_t before = na::now_secs();
    const auto sum = na::parse_time_spec("+" + std::string(spec));
    const std::int64_t after = na::now_secs();
    if (sum.ok()) {
      FUZZ_CHECK(*sum >= before + *relative && *sum <= after + *relative);
    }
  }
  if (any.ok() && !spec.empty() && spec.front() == '+') {
    FUZZ_CHECK(na::parse_relative_spec(spec.substr(1)).ok());
  }

  // Small well-formed specs built from the first bytes.
  if (size >= 2) {
    const int n = data[0] % 100, m = data[1] % 100;
    const auto minutes = na::parse_relative_spec(std::to_string(n) + "m");
    FUZZ_CHECK(minutes.ok() && *minutes == n * 60);
    const auto hours = na::parse_relative_spec(std::to_string(n) + "h");
    FUZZ_CHECK(hours.ok() && *hours == n * 3600);
    const auto both = na::parse_relative_spec(std::to_string(n) + "h" + std::to_string(m) + "m");
    FUZZ_CHECK(both.ok() && *both == n * 3600 + m * 60);
  }
  return 0;
}
