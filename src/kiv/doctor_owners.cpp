#include "kiv/doctor_owners.h"

#include <fmt/chrono.h>
#include <fmt/core.h>

#include <cstdio>
#include <ctime>
#include <map>
#include <set>
#include <filesystem>
#include <string>
#include <system_error>

#include "common/home/kivery.h"
#include "common/platform/file_ops.h"
#include "common/platform/private_fs.h"
#include "common/platform/sqlite_files.h"
#include "kiv/doctor_renew.h"

namespace kiv::doctor {

namespace fs = std::filesystem;
namespace private_fs = common::private_fs;

namespace {

constexpr const char* kName = "owners";

bool is_ours(const private_fs::PathInfo& info) { return info.owner == private_fs::current_uid(); }

// What is wrong with the entry `info` describes; empty when nothing is.
// The aside folder must moreover be a folder of ours and no link: every
// move aside goes into it.
std::string problem(const private_fs::PathInfo& info, bool is_aside) {
  if (!is_ours(info)) return fmt::format("owned by another user (uid {})", info.owner);
  if (is_aside) {
    if (info.is_symlink) return "a symbolic link where the aside folder belongs";
    if (!info.is_directory) return "not a folder, where the aside folder belongs";
  }
  if (!info.is_symlink && private_fs::others_can_write(info)) return "others can write it";
  return {};
}

// True when `entry` lies in the tracked store, whose files git writes.
bool in_store(const fs::path& entry) {
  // By name: the store's own getter would create it.
  const fs::path store = common::kivery::nuq_home() / "psyches" / "tracked";
  const auto rel = entry.lexically_relative(store);
  return !rel.empty() && *rel.begin() != "..";
}

// A file of ours that closing cannot mend, so it goes aside like theirs:
// a lock file others could open (they may hold its lock on a descriptor
// opened while it was open; the next holder makes a fresh one), and a
// spool's overflow row or shown record others could write (its text may
// be theirs; readers pass it over, and closing it would make it pass), and
// an alarm list others could write (its messages reach the psyche's prompt
// and fire as the user's own; readers leave it alone).
std::string needs_moving(const fs::path& entry, const private_fs::PathInfo& info) {
  if (!info.is_regular || info.is_symlink || !is_ours(info)) return {};
  if (private_fs::open_to_others(info) && entry.filename().native().ends_with(".lock")) {
    return "a lock file other users could open (they may hold its lock)";
  }
  const fs::path folder = entry.parent_path().filename();
  if (private_fs::others_can_write(info) &&
      (folder == "spool.overflow" || folder == "spool.shown")) {
    return "a spool file others could write (its text may be theirs)";
  }
  if (private_fs::others_can_write(info) && folder == "pulses" &&
      entry.parent_path().parent_path() == common::kivery::nuq_home() &&
      entry.extension() == ".json") {
    return "an alarm list others could write (its text may be theirs)";
  }
  // Every other file kiv keeps outside the store it writes with mode 0600
  // and reads as its own (records, markers, logs): one others could write
  // is not read, so it goes aside like theirs. The databases are renewed
  // instead (their rows are the user's too), and the store is git's, which
  // writes under the user's umask.
  if (private_fs::others_can_write(info) && !in_store(entry) && !is_database_file(entry) &&
      database_of_companion(entry).empty()) {
    return "a file of kiv's others could write (its text may be theirs)";
  }
  return {};
}

// A file of ours others could open, outside the store: a descriptor one of
// them opened while it was open still reaches it, so --fix gives it a new
// file (doctor_renew.h). The store is left to git, which replaces what it
// changes by a new file anyway.
bool needs_renewing(const fs::path& entry, const private_fs::PathInfo& info) {
  return info.is_regular && !info.is_symlink && is_ours(info) && private_fs::open_to_others(info) &&
         !in_store(entry);
}

std::string mode_text(const private_fs::PathInfo& info) {
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.mode & 07777));
  return mode;
}

// Renames `from` into `dir` under "<UTC time>[-n]-<flat>"; where it went.
common::Result<fs::path> rename_into(const fs::path& from, const fs::path& dir,
                                     const std::string& flat) {
  const std::string stamp = fmt::format("{:%Y%m%dT%H%M%SZ}", fmt::gmtime(std::time(nullptr)));
  for (int n = 1; n <= 99; ++n) {
    std::string name = stamp;
    if (n > 1) name.append("-").append(std::to_string(n));
    name.append("-").append(flat);
    const fs::path to = dir / name;
    auto st = common::file_ops::rename_no_replace(from, to);
    if (st.ok()) return to;
    if (!common::file_ops::is_exists_error(st.error())) return common::Error{st.error()};
  }
  return common::Error{"no free name in " + dir.string()};
}

// Moves another user's `entry` into the aside folder, under a name that
// keeps where it was. An aside folder that is not ours to use is itself
// moved out of the way first, and then into a fresh one.
common::Result<fs::path> move_planted(const fs::path& home, const fs::path& entry) {
  const fs::path aside = home / PLANTED_ASIDE_DIR;
  // Where it was, from the names alone: resolving them would follow a link.
  std::string flat = entry.lexically_relative(home).generic_string();
  for (char& c : flat) {
    if (c == '/') c = '_';
  }
  fs::path from = entry;
  if (entry == aside) {
    auto out_of_the_way = rename_into(entry, home, flat);
    if (!out_of_the_way.ok()) return out_of_the_way;
    from = *out_of_the_way;
  }
  if (auto st = private_fs::ensure_private_dir(aside, "aside directory"); !st.ok()) {
    return common::Error{st.error()};
  }
  return rename_into(from, aside, flat);
}

// Takes group and other write permission off an entry of ours, never
// through a link and never on a file that has other names.
std::string tighten(const fs::path& entry, const private_fs::PathInfo& info) {
  if (info.is_directory) return private_fs::tighten_or_refuse(entry, info);
  const std::string refused = private_fs::close_file_to_others(entry);
  return refused.empty() ? refused : "left alone: " + refused;
}

}  // namespace

std::vector<DiagRow> check_owners(bool fix) {
  const fs::path home = common::kivery::nuq_home();
  const fs::path aside = home / PLANTED_ASIDE_DIR;
  std::vector<DiagRow> rows;
  // Folders of ours others can read or enter but not write: gathered into
  // one row (a store git made under a 022 umask holds hundreds).
  std::vector<fs::path> readable;
  // Files of ours others could read but not write, gathered alike; with
  // `fix` each is renewed, and one that is not gets its own row.
  std::vector<std::pair<fs::path, std::string>> open_files;
  // Databases renewed (or left) in this run: their log and index come up
  // as entries of their own.
  std::map<fs::path, std::string> databases_done;
  // Databases found damaged: the integrity check below names each, and its
  // fix moves it aside (a new file too).
  std::set<fs::path> damaged;
  // Renews `entry` (a database's log or index renews the database); empty
  // when done, else why not. A database renewed removes its mark of a
  // closing (sqlite_files.h): nothing is left to renew.
  const auto renew = [&](const fs::path& entry) -> std::string {
    fs::path db = is_database_file(entry) ? entry : database_of_companion(entry);
    if (db.empty()) {
      auto renewed = private_fs::renew_file(entry);
      return renewed.ok() ? std::string() : "not renewed: " + renewed.error();
    }
    if (const auto done = databases_done.find(db); done != databases_done.end()) {
      return done->second;
    }
    const RenewOutcome outcome = renew_database(db);
    if (outcome.damaged) damaged.insert(db);
    std::string failed = outcome.renewed ? outcome.why_not : "not renewed: " + outcome.why_not;
    // A damaged one is moved aside by the integrity check's fix below: a
    // new file as well.
    if (outcome.renewed || outcome.damaged) {
      (void)private_fs::remove_file(common::sqlite_files::was_open_mark(db));
    } else {
      // Closed below all the same, which would hide that it was open: the
      // mark keeps it for the next run.
      (void)private_fs::write_new_private_file(common::sqlite_files::was_open_mark(db), {});
    }
    databases_done.emplace(db, failed);
    return failed;
  };
  // Looks at one entry and, with `fix`, mends it; `descend` answers whether
  // its contents are to be looked at: those of a folder of ours that no one
  // else can change, or, without `fix`, merely could (a look changes
  // nothing). The home itself is never moved.
  const auto look = [&](const fs::path& entry, bool& descend) {
    descend = false;
    auto info = private_fs::inspect(entry);
    if (!info.ok() || !info->exists) return;
    const bool is_aside = entry == aside;
    const bool our_folder = info->is_directory && !info->is_symlink && is_ours(*info);
    const std::string moving = needs_moving(entry, *info);
    std::string what = problem(*info, is_aside);
    if (!moving.empty()) what = moving;
    descend = our_folder && !is_aside;
    // The mark of a database kiv closed on its own: closed, but not yet a
    // new file.
    if (info->is_regular && !info->is_symlink && is_ours(*info) && what.empty() &&
        entry.filename().native().ends_with(common::sqlite_files::WAS_OPEN_SUFFIX)) {
      const std::string& name = entry.native();
      const fs::path db(name.substr(0, name.size() - common::sqlite_files::WAS_OPEN_SUFFIX.size()));
      if (!is_database_file(db)) return;
      if (!fix) {
        rows.push_back({kName, DiagStatus::Warn,
                        db.string() + ": others could open it before kiv closed it, and may "
                                      "still hold it; --fix renews it"});
        return;
      }
      const std::string failed = renew(db);
      if (damaged.contains(db)) return;
      if (failed.empty()) (void)private_fs::remove_file(entry);
      rows.push_back(failed.empty()
                         ? DiagRow{kName, DiagStatus::Pass,
                                   db.string() + ": others could open it before kiv closed it; "
                                                 "renewed (a new file)"}
                         : DiagRow{kName, DiagStatus::Fail,
                                   db.string() + ": others could open it before kiv closed it; " +
                                       failed});
      return;
    }
    const bool renewing = moving.empty() && needs_renewing(entry, *info);
    if (what.empty()) {
      if (our_folder && private_fs::open_to_others(*info)) {
        if (!fix || private_fs::tighten_or_refuse(entry, *info).empty()) readable.push_back(entry);
      }
      if (!renewing) return;
      if (!fix) {
        open_files.emplace_back(entry, mode_text(*info));
        return;
      }
      std::string failed = renew(entry);
      const fs::path db = is_database_file(entry) ? entry : database_of_companion(entry);
      if (!db.empty() && damaged.contains(db)) return;
      if (failed.empty()) {
        open_files.emplace_back(entry, mode_text(*info));
        return;
      }
      // Closed to new opens all the same.
      if (const auto now = private_fs::inspect(entry); now.ok() && now->exists) {
        (void)tighten(entry, *now);
      }
      rows.push_back({kName, DiagStatus::Fail,
                      fmt::format("{}: others could open it (mode {}); {}", entry.string(),
                                  mode_text(*info), failed)});
      return;
    }
    if (!fix) {
      rows.push_back({kName, DiagStatus::Fail,
                      entry.string() + ": " + what + (renewing ? "; --fix renews it" : "")});
      return;
    }
    if (renewing) {
      // A database is named for itself, whichever of its files was found.
      const fs::path db = is_database_file(entry) ? entry : database_of_companion(entry);
      const bool seen_before = !db.empty() && databases_done.contains(db);
      std::string failed = renew(entry);
      if (const auto now = private_fs::inspect(entry); now.ok() && now->exists) {
        const std::string closing = tighten(entry, *now);
        if (failed.empty()) failed = closing;
      }
      if ((seen_before && failed.empty()) || damaged.contains(db)) return;
      const std::string named =
          db.empty() ? entry.string() + ": " + what
                     : db.string() + ": others could open it or its log or index";
      rows.push_back(failed.empty()
                         ? DiagRow{kName, DiagStatus::Pass,
                                   named + "; renewed (a new file) and closed to others"}
                         : DiagRow{kName, DiagStatus::Fail, named + "; " + failed});
      return;
    }
    if ((!is_ours(*info) || (is_aside && !our_folder) || !moving.empty()) && entry != home) {
      descend = false;
      auto moved = move_planted(home, entry);
      rows.push_back(moved.ok() ? DiagRow{kName, DiagStatus::Pass,
                                          fmt::format("{}: {}; moved aside to {}", entry.string(),
                                                      what, moved->string())}
                                : DiagRow{kName, DiagStatus::Fail,
                                          fmt::format("{}: {}; moving it aside failed: {}",
                                                      entry.string(), what, moved.error())});
      return;
    }
    const std::string failed = is_ours(*info) ? tighten(entry, *info) : "the home is not moved";
    if (!failed.empty()) descend = false;
    rows.push_back(
        failed.empty()
            ? DiagRow{kName, DiagStatus::Pass, entry.string() + ": " + what + "; closed to others"}
            : DiagRow{kName, DiagStatus::Fail, entry.string() + ": " + what + "; " + failed});
  };
  bool descend = false;
  look(home, descend);
  if (descend) {
    // The aside folder before anything else: every move goes into it. What
    // lies in it was moved there and is not looked at again.
    bool never = false;
    look(aside, never);
    std::error_code ec;
    fs::recursive_directory_iterator it(home, fs::directory_options::none, ec);
    for (const fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
      const fs::path entry = it->path();
      if (it.depth() == 0 && entry.filename() == PLANTED_ASIDE_DIR) {
        it.disable_recursion_pending();
        continue;
      }
      bool inside = false;
      look(entry, inside);
      if (!inside) it.disable_recursion_pending();
    }
  }
  // Open to others for real: something of theirs, something they could
  // write, or a home they could enter. (A folder inside a closed home that
  // git made readable was never in their reach.)
  const bool was_open = !rows.empty() || (!readable.empty() && readable.front() == home);
  // Each by name: the user may want to know which files someone could
  // still have held (a file git or a test made under a 022 umask in a home
  // that was never open is named too; renewing it costs nothing).
  for (const auto& [entry, mode] : open_files) {
    rows.push_back(
        fix ? DiagRow{kName, DiagStatus::Pass,
                      fmt::format("{}: others could open it (mode {}); renewed (a new file, closed "
                                  "to others), so a descriptor opened on it before reaches nothing "
                                  "written after",
                                  entry.string(), mode)}
            : DiagRow{kName, DiagStatus::Warn,
                      fmt::format("{}: others could open it (mode {}); --fix renews it",
                                  entry.string(), mode)});
  }
  if (!readable.empty()) {
    const std::string which = fmt::format("{} folder(s) others could read or enter (the first: {})",
                                          readable.size(), readable.front().string());
    rows.push_back(fix ? DiagRow{kName, DiagStatus::Pass, which + "; closed to others"}
                       : DiagRow{kName, DiagStatus::Warn, which + "; --fix closes them"});
  }
  if (rows.empty()) {
    rows.push_back({kName, DiagStatus::Pass, "everything under the home is yours alone"});
  } else if (was_open) {
    // Closing the home takes nothing back: what was read was read, and
    // what they changed in files of the user's that kiv keeps no check on
    // (a saved context, the store's history) is not told apart from the
    // user's own changes.
    rows.push_back({kName, DiagStatus::Warn,
                    "the home was open to other users: kiv cannot vouch for what they read "
                    "while it was, nor for what they changed in your own files; to start clean, "
                    "see the README (\"A home once open to others\")"});
  }
  return rows;
}

}  // namespace kiv::doctor
