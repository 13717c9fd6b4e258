// The names of this machine's system calls, for messages about counted calls.
#pragma once

#include <string>

namespace testing_support {

/// The call's name ("openat"), or "syscall_<nr>" for a number not known here.
std::string syscall_name(long nr);

}  // namespace testing_support
