// Which processes hold a file open: before kiv puts a new file in place of
// one of its own (a database renewed after the home was open to others), it
// must know that none of the user's processes still has the old one open,
// since such a process would go on reading and writing a file no one else
// sees any more.
//
// The answer covers the user's own processes only: another user's are not
// shown to an unprivileged process anyway, and a descriptor of theirs is
// what a renewal is there to cut off. A process that ends or starts during
// the look may be missed or named. A
// caller that must be sure no holder appears after the look holds a lock
// that every holder takes before using the file, and looks while holding
// it. Nothing is remembered between calls.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/core/result.h"
#include "common/platform/file_identity.h"

namespace common::open_holders {

/// A process that holds a file open.
struct Holder {
  std::uint32_t pid = 0;
  /// Its short name, as the system shows it; empty when it could not be read.
  std::string name;
  bool operator==(const Holder&) const = default;
};

/// The processes of this user (its effective id) other than this one that
/// hold `file` open as a descriptor, in the order of their ids. The file
/// may have lost its name since it was looked at. An error when the process
/// list cannot be read.
Result<std::vector<Holder>> holders_of(const file_identity::FileIdentity& file);

}  // namespace common::open_holders
