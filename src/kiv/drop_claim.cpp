/*
 * Marks a drop file as taken by renaming it, with the new name as the only record of who took it
 * and when. claim_file_name writes that name and parse_claim reads it back; claim_owner,
 * any_drop_or_claim and recover_abandoned all rely on the parser, so a change to the format must
 * be made on both sides. Recovery lists the folder, parses each claim name, asks owner_runs about
 * its process, sorts what is left by age and hands each claim to release.
 */
#include "kiv/drop_claim.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <system_error>
#include <tuple>

#include "common/home/kivery.h"
#include "common/home/perch.h"
#include "common/ids/id_validate.h"
#include "common/platform/atomic_write.h"
#include "common/platform/os_error.h"
#include "common/platform/process.h"
#include "kiv/file_drop.h"
#include "kiv/perch_process.h"

namespace kiv::drop_claim {

namespace fs = std::filesystem;
using common::folder_handle::Folder;

namespace {

constexpr std::string_view kClaimedMark = ".claimed-";

// What a claim's name says: its owner and when, in which order, it was made.
struct ParsedClaim {
  ClaimOwner owner;
  std::uint64_t epoch = 0;
  std::uint64_t count = 0;
};

// Takes the whole text or nothing: "12x" leaves a rest and is refused. 20 characters are the
// length of the largest 64-bit value; a 20-digit number above it fails in from_chars.
std::optional<std::uint64_t> decimal(std::string_view text) {
  if (text.empty() || text.size() > 20) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// For the drop "a-commune.md", ".a-commune.md.claimed-42-1700000000-3-900" gives pid 42, epoch
// 1700000000, count 3 and start 900. Without "-900" it is still a claim, with an empty start.
std::optional<ParsedClaim> parse_claim(std::string_view claim_file, std::string_view drop_file) {
  std::string prefix = ".";
  prefix.append(drop_file).append(kClaimedMark);
  if (!claim_file.starts_with(prefix)) return std::nullopt;
  std::string_view rest = claim_file.substr(prefix.size());
  std::vector<std::uint64_t> fields;
  // A fifth field is still collected, so that a name with too many fields fails the size check
  // below instead of passing with its tail ignored. A trailing dash leaves an empty last field,
  // which decimal refuses.
  while (fields.size() < 5) {
    const std::size_t dash = rest.find('-');
    const auto field = decimal(rest.substr(0, dash));
    if (!field) return std::nullopt;
    fields.push_back(*field);
    if (dash == std::string_view::npos) break;
    rest.remove_prefix(dash + 1);
  }
  if (fields.size() != 3 && fields.size() != 4) return std::nullopt;
  // Checked before the cast, which would wrap: 4294967297 would become pid 1 and tie the claim to
  // a stranger.
  if (fields[0] == 0 || fields[0] > UINT32_MAX) return std::nullopt;
  ParsedClaim parsed;
  parsed.owner.pid = static_cast<std::uint32_t>(fields[0]);
  if (fields.size() == 4) parsed.owner.start = fields[3];
  parsed.epoch = fields[1];
  parsed.count = fields[2];
  return parsed;
}

}  // namespace

std::string claim_file_name(std::string_view drop_file) {
  const std::uint32_t pid = common::process::current_pid();
  std::string name = ".";
  name.append(drop_file);
  name.append(kClaimedMark);
  name.append(std::to_string(pid));
  name.push_back('-');
  name.append(std::to_string(common::kivery::now_epoch_secs()));
  name.push_back('-');
  name.append(std::to_string(common::atomic_write::next_unique()));
  // When the start time cannot be read the name ends after the count, and owner_runs then falls
  // back to looking at the executable.
  if (const auto start = common::process::start_time_of(pid)) {
    name.push_back('-');
    name.append(std::to_string(*start));
  }
  return name;
}

common::Result<Claim, ClaimError> claim(const Folder& folder, std::string_view drop_file) {
  Claim made{std::string(drop_file), claim_file_name(drop_file)};
  // The rename decides between two consumers: one moves the drop, the other finds no such file and
  // gets gone = true, which tells a lost race from a real failure.
  if (const std::error_code ec = folder.rename(made.drop, made.claimed)) {
    return ClaimError{ec == std::errc::no_such_file_or_directory,
                      common::os_error::describe_errno(ec.value())};
  }
  return made;
}

bool release(const Folder& folder, const Claim& claim) {
  // A link never replaces an existing file, so a newer drop keeps its name.
  if (!folder.link(claim.claimed, claim.drop)) {
    (void)folder.remove(claim.claimed);
    return true;
  }
  // Reached when the link failed. If the name is free, something other than a newer drop stopped
  // the link, and a rename is tried; since a rename can replace a file, the entry is looked at
  // first.
  if (folder.entry(claim.drop).type == common::folder_handle::EntryType::None) {
    return !folder.rename(claim.claimed, claim.drop);
  }
  return false;
}

std::optional<ClaimOwner> claim_owner(std::string_view claim_file, std::string_view drop_file) {
  if (auto parsed = parse_claim(claim_file, drop_file)) return parsed->owner;
  return std::nullopt;
}

bool owner_runs(const ClaimOwner& owner) {
  if (!common::process::is_alive(owner.pid)) return false;
  if (!owner.start) {
    // An older name: only a process of ours can be its owner still.
    return owner.pid == common::process::current_pid() ||
           kiv::perch_process::runs_our_executable(owner.pid);
  }
  // A process id can be reused: a claim by pid 42 with start 900 is abandoned when pid 42 now has
  // start 1500.
  const auto start = common::process::start_time_of(owner.pid);
  // A start that cannot be read is taken on the id's word.
  return !start || *start == *owner.start;
}

bool any_drop_or_claim(const Folder& folder, std::string_view self_id) {
  if (!common::id_validate::validate_agent_id(self_id).ok()) return false;
  std::array<std::string, kiv::poll::DROP_KINDS.size()> drops;
  for (std::size_t i = 0; i < drops.size(); ++i) {
    drops[i] = kiv::poll::drop_file_name(self_id, kiv::poll::DROP_KINDS[i]);
  }
  const auto names = folder.names();
  if (!names.ok()) return false;
  for (const std::string& name : *names) {
    for (const std::string& drop : drops) {
      if (name == drop || parse_claim(name, drop)) return true;
    }
  }
  return false;
}

std::vector<std::string> recover_abandoned(const Folder& folder, std::string_view self_id) {
  std::vector<std::string> recovered;
  if (!common::id_validate::validate_agent_id(self_id).ok()) return recovered;
  const auto names = folder.names();
  if (!names.ok()) return recovered;
  // (its claim, when it was made) for every abandoned claim.
  std::vector<std::pair<Claim, ParsedClaim>> abandoned;
  for (const std::string& name : *names) {
    // A cheap test that spares ordinary files the building and parsing of names for each kind.
    if (!name.starts_with('.') || name.find(kClaimedMark) == std::string::npos) continue;
    for (std::string_view kind : kiv::poll::DROP_KINDS) {
      std::string drop = kiv::poll::drop_file_name(self_id, kind);
      const auto parsed = parse_claim(name, drop);
      if (!parsed) continue;
      // Only a plain file, as only a plain file is ever announced.
      if (folder.entry(name).type != common::folder_handle::EntryType::Regular) break;
      if (!owner_runs(parsed->owner)) abandoned.push_back({Claim{std::move(drop), name}, *parsed});
      break;
    }
  }
  // Claims made in the same second are ordered by start, then count, then name, so the result does
  // not depend on the listing's order. A missing start counts as 0 and goes first.
  std::sort(abandoned.begin(), abandoned.end(), [](const auto& a, const auto& b) {
    const ParsedClaim& x = a.second;
    const ParsedClaim& y = b.second;
    const std::uint64_t x_start = x.owner.start.value_or(0);
    const std::uint64_t y_start = y.owner.start.value_or(0);
    return std::tie(x.epoch, x_start, x.count, a.first.claimed) <
           std::tie(y.epoch, y_start, y.count, b.first.claimed);
  });
  // With two abandoned claims of one drop, the older takes the name and release answers false for
  // the other, which stays under its claim name for a later call.
  for (const auto& [claimed, parsed] : abandoned) {
    if (release(folder, claimed)) recovered.push_back(claimed.drop);
  }
  return recovered;
}

}  // namespace kiv::drop_claim
