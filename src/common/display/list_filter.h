// Which entries a listing shows: turns the --all and --offline flags of the
// list commands into one mode, and answers whether an online or an offline
// entry belongs in the listing. What counts as online is the caller's call.
#pragma once

namespace common::list_filter {

/// The entries a listing shows.
enum class ListMode {
  Online,   ///< only online entries (no flag)
  All,      ///< online and offline entries (--all)
  Offline,  ///< only offline entries (--offline)
};

/// Offline when `offline` is set (even with `all`), else All when `all` is
/// set, else Online.
ListMode from_flags(bool all, bool offline);

/// True for Online and All.
bool shows_online(ListMode mode);

/// True for All and Offline.
bool shows_offline(ListMode mode);

}  // namespace common::list_filter
