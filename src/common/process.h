// PENDING — placeholder, NOT the real module. The real src/common/process.h
// is being written on another branch; at merge take that file and drop this
// one. It declares only what the listener needs; the temporary definition
// lives in tests/support/PENDING_stubs.cpp.
#pragma once

#include <cstdint>

namespace common::process {

std::uint32_t current_pid();

}  // namespace common::process
