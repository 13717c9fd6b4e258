/*
 * Nested scopes share the run number that the outermost one took.
 */
#include "common/brief_run.h"

namespace common::brief_run {

namespace {

int depth = 0;
// Not reset when a run ends, so an answer kept in an earlier run cannot match a later one.
std::uint64_t last_run = 0;
std::uint64_t run_now = 0;

}  // namespace

std::uint64_t current() { return run_now; }

Scope::Scope() {
  if (depth++ == 0) run_now = ++last_run;
}

Scope::~Scope() {
  if (--depth == 0) run_now = 0;
}

}  // namespace common::brief_run
