// A brief run: the commands Claude Code runs at its hooks (and a send) live
// for milliseconds, yet ask in several of their steps for answers that do
// not change under them meanwhile: the Claude process above, the home's
// directories, the perch of that Claude process. While a Scope lives, the
// modules that give those answers keep the first one; a long-lived process
// holds no Scope and asks afresh every time, as its world may change.
#pragma once

#include <cstdint>
#include <utility>

namespace common::brief_run {

/// The number of the brief run in progress, new for every outermost Scope;
/// 0 when none is.
std::uint64_t current();

class Scope {
 public:
  Scope();
  ~Scope();
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;
};

/// One answer kept for the brief run in progress.
template <typename T>
class Kept {
 public:
  /// The answer kept in this run, or null.
  T* get() { return run_ != 0 && run_ == current() ? &value_ : nullptr; }
  /// Keeps `value` when a brief run is in progress.
  void keep(T value) {
    run_ = current();
    if (run_ != 0) value_ = std::move(value);
  }

 private:
  std::uint64_t run_ = 0;
  T value_{};
};

}  // namespace common::brief_run
