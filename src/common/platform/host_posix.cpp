#include <limits.h>
#include <unistd.h>

#include "common/platform/host.h"

namespace common::host {

std::optional<std::string> host_name() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return std::nullopt;
  std::string name(buf);  // a truncated name may lack its terminator; buf's last byte stays 0
  if (name.empty()) return std::nullopt;
  return name;
}

}  // namespace common::host
