// The one exception type of the system: raised only where the environment
// leaves no way to work (a home that cannot be created, a clock before 1970).
// main() catches it, prints its message on standard error and exits with 1;
// a caller that must survive such a stop can catch it too.
#pragma once

#include <stdexcept>
#include <string>

namespace common {

class FatalError : public std::runtime_error {
 public:
  explicit FatalError(const std::string& message) : std::runtime_error(message) {}
};

/// Throws FatalError with `message`.
[[noreturn]] void fatal(const std::string& message);

}  // namespace common
