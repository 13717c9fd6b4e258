/*
 * Grades the room left on the home's file system as a single "disk" row. check_disk_room finds an
 * existing folder and measures it, then disk_row judges the numbers and words them without
 * touching the disk itself.
 */
#include "kiv/doctor_disk.h"

#include <fmt/format.h>

#include <string>
#include <system_error>

namespace kiv::doctor {

namespace fs = std::filesystem;

namespace {

// Picks the largest unit that gives at least 1: 1023 stays "1023 bytes", 1536 becomes "1.5 KiB".
std::string size_text(std::uint64_t bytes) {
  constexpr std::uint64_t kKiB = 1024;
  constexpr std::uint64_t kMiB = kKiB * 1024;
  constexpr std::uint64_t kGiB = kMiB * 1024;
  if (bytes >= kGiB) return fmt::format("{:.1f} GiB", static_cast<double>(bytes) / kGiB);
  if (bytes >= kMiB) return fmt::format("{:.1f} MiB", static_cast<double>(bytes) / kMiB);
  if (bytes >= kKiB) return fmt::format("{:.1f} KiB", static_cast<double>(bytes) / kKiB);
  return fmt::format("{} bytes", bytes);
}

}  // namespace

DiagRow disk_row(const fs::path& where, const common::disk_space::Room& room) {
  // Some file systems report no inode total. Their zero free inodes must not count as running out,
  // so inodes are then left out of both the text and the grading.
  const bool counts_inodes = room.total_inodes > 0;
  std::string detail =
      fmt::format("{} free of {}", size_text(room.free_bytes), size_text(room.total_bytes));
  if (counts_inodes) {
    detail += fmt::format(", {} of {} inodes free", room.free_inodes, room.total_inodes);
  }
  detail += " on the file system of " + where.string();
  const bool none = room.free_bytes == 0 || (counts_inodes && room.free_inodes == 0);
  const bool low =
      room.free_bytes < LOW_FREE_BYTES || (counts_inodes && room.free_inodes < LOW_FREE_INODES);
  // Tested before low, since nothing free is also below any positive limit.
  if (none) {
    return DiagRow{"disk", DiagStatus::Fail,
                   detail + ": kiv cannot store messages or records there until some is freed"};
  }
  if (low) {
    return DiagRow{"disk", DiagStatus::Warn,
                   detail + ": running low; sends and hooks fail once it is gone"};
  }
  return DiagRow{"disk", DiagStatus::Pass, detail};
}

DiagRow check_disk_room(const fs::path& home) {
  // A home not made yet lives on the file system of the folder above it.
  fs::path where = home;
  std::error_code ec;
  // Climbs until a folder exists: with only /a present, /a/b/c ends at /a. The root is its own
  // parent, so the last condition stops the loop there.
  while (!where.empty() && !fs::exists(where, ec) && where.has_parent_path() &&
         where.parent_path() != where) {
    where = where.parent_path();
  }
  auto room = common::disk_space::room_of(where);
  // Room that cannot be measured is a Warn, so it does not fail the exit status.
  if (!room.ok()) {
    return DiagRow{"disk", DiagStatus::Warn, "cannot tell the room left: " + room.error()};
  }
  return disk_row(where, *room);
}

}  // namespace kiv::doctor
