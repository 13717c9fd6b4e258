#include "kiv/doctor_owners.h"

#include <fmt/chrono.h>
#include <fmt/core.h>

#include <ctime>
#include <filesystem>
#include <string>
#include <system_error>

#include "common/kivery.h"
#include "common/platform/file_ops.h"
#include "common/platform/private_fs.h"

namespace kiv::doctor {

namespace fs = std::filesystem;
namespace private_fs = common::private_fs;

namespace {

constexpr const char* kName = "owners";

// What is wrong with the entry `info` describes; empty when nothing is.
std::string problem(const private_fs::PathInfo& info) {
  if (info.owner != private_fs::current_uid()) {
    return fmt::format("owned by another user (uid {})", info.owner);
  }
  if (!info.is_symlink && private_fs::others_can_write(info)) return "others can write it";
  return {};
}

// Moves another user's `entry` into the aside folder, under a name that
// keeps where it was.
common::Result<fs::path> move_planted(const fs::path& home, const fs::path& entry) {
  const fs::path aside = home / PLANTED_ASIDE_DIR;
  if (auto st = private_fs::ensure_private_dir(aside, "aside directory"); !st.ok()) {
    return common::Error{st.error()};
  }
  std::string flat = fs::relative(entry, home).generic_string();
  for (char& c : flat) {
    if (c == '/') c = '_';
  }
  const std::string stamp = fmt::format("{:%Y%m%dT%H%M%SZ}", fmt::gmtime(std::time(nullptr)));
  for (int n = 1; n <= 99; ++n) {
    std::string name = stamp;
    if (n > 1) name.append("-").append(std::to_string(n));
    name.append("-").append(flat);
    const fs::path to = aside / name;
    auto st = common::file_ops::rename_no_replace(entry, to);
    if (st.ok()) return to;
    if (!common::file_ops::is_exists_error(st.error())) return common::Error{st.error()};
  }
  return common::Error{"no free name in " + aside.string()};
}

// Takes group and other write permission off an entry of ours.
std::string tighten(const fs::path& entry, const private_fs::PathInfo& info) {
  if (info.is_directory) return private_fs::tighten_or_refuse(entry, info);
  std::error_code ec;
  fs::permissions(entry, fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove | fs::perm_options::nofollow, ec);
  return ec ? ec.message() : std::string();
}

}  // namespace

std::vector<DiagRow> check_owners(bool fix) {
  const fs::path home = common::kivery::nuq_home();
  std::vector<DiagRow> rows;
  const auto look = [&](const fs::path& entry, bool& descend) {
    descend = false;
    auto info = private_fs::inspect(entry);
    if (!info.ok() || !info->exists) return;
    const std::string what = problem(*info);
    descend = info->is_directory && !info->is_symlink && info->owner == private_fs::current_uid();
    if (what.empty()) return;
    if (!fix) {
      rows.push_back({kName, DiagStatus::Fail, entry.string() + ": " + what});
      return;
    }
    if (info->owner != private_fs::current_uid()) {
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
    const std::string failed = tighten(entry, *info);
    rows.push_back(
        failed.empty()
            ? DiagRow{kName, DiagStatus::Pass, entry.string() + ": " + what + "; closed to others"}
            : DiagRow{kName, DiagStatus::Fail, entry.string() + ": " + what + "; " + failed});
  };
  bool descend = false;
  look(home, descend);
  if (descend) {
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
  if (rows.empty()) {
    rows.push_back({kName, DiagStatus::Pass, "everything under the home is yours alone"});
  }
  return rows;
}

}  // namespace kiv::doctor
