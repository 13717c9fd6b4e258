// Writes made to fail on purpose, for tests: a full disk (ENOSPC), an I/O
// error (EIO), no inodes left. The calls that replace or remove kiv's
// records (atomic_write.h) ask here before they act; with no injector set,
// which is always the case outside a test, every call goes to the system.
//
// One injector per process, set and cleared by the test's own thread while
// no other thread writes.
#pragma once

#include <filesystem>

namespace common::write_faults {

/// The calls a fault can be put on.
enum class Call {
  Create,      ///< creating the temporary sibling
  Write,       ///< writing its content
  Sync,        ///< flushing its content
  Rename,      ///< renaming it over the target (fails before it acts)
  RenameDone,  ///< the rename took effect, and yet it answers an error
  SyncFolder,  ///< flushing the folder after the rename
  Remove,      ///< removing a record
};

/// Answers the errno a call on `path` fails with, or 0 when it goes on.
using Injector = int (*)(Call call, const std::filesystem::path& path);

/// Sets (or, with nullptr, clears) the injector of this process.
void set_injector(Injector injector);

/// The errno the injector answers for `call` on `path`; 0 when none is set.
int injected(Call call, const std::filesystem::path& path);

}  // namespace common::write_faults
