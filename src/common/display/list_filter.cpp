#include "common/display/list_filter.h"

namespace common::list_filter {

ListMode from_flags(bool all, bool offline) {
  // The parser refuses the two flags together; should both arrive anyway,
  // the narrower listing wins.
  if (offline) return ListMode::Offline;
  if (all) return ListMode::All;
  return ListMode::Online;
}

bool shows_online(ListMode mode) { return mode == ListMode::Online || mode == ListMode::All; }

bool shows_offline(ListMode mode) { return mode == ListMode::All || mode == ListMode::Offline; }

}  // namespace common::list_filter
