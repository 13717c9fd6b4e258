#include "kiv/drop_claim.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <system_error>
#include <tuple>

#include "common/id_validate.h"
#include "common/kivery.h"
#include "common/perch.h"
#include "common/platform/atomic_write.h"
#include "common/platform/os_error.h"
#include "common/platform/process.h"
#include "kiv/file_drop.h"
#include "kiv/perch_process.h"

namespace kiv::drop_claim {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kClaimedMark = ".claimed-";

// What a claim's name says: its owner and when, in which order, it was made.
struct ParsedClaim {
  ClaimOwner owner;
  std::uint64_t epoch = 0;
  std::uint64_t count = 0;
};

std::optional<std::uint64_t> decimal(std::string_view text) {
  if (text.empty() || text.size() > 20) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<ParsedClaim> parse_claim(std::string_view claim_file, std::string_view drop_file) {
  std::string prefix = ".";
  prefix.append(drop_file).append(kClaimedMark);
  if (!claim_file.starts_with(prefix)) return std::nullopt;
  std::string_view rest = claim_file.substr(prefix.size());
  std::vector<std::uint64_t> fields;
  while (fields.size() < 5) {
    const std::size_t dash = rest.find('-');
    const auto field = decimal(rest.substr(0, dash));
    if (!field) return std::nullopt;
    fields.push_back(*field);
    if (dash == std::string_view::npos) break;
    rest.remove_prefix(dash + 1);
  }
  if (fields.size() != 3 && fields.size() != 4) return std::nullopt;
  if (fields[0] == 0 || fields[0] > UINT32_MAX) return std::nullopt;
  ParsedClaim parsed;
  parsed.owner.pid = static_cast<std::uint32_t>(fields[0]);
  if (fields.size() == 4) parsed.owner.start = fields[3];
  parsed.epoch = fields[1];
  parsed.count = fields[2];
  return parsed;
}

}  // namespace

fs::path claim_name(const fs::path& drop) {
  const std::uint32_t pid = common::process::current_pid();
  std::string name = ".";
  name.append(drop.filename().string());
  name.append(kClaimedMark);
  name.append(std::to_string(pid));
  name.push_back('-');
  name.append(std::to_string(common::kivery::now_epoch_secs()));
  name.push_back('-');
  name.append(std::to_string(common::atomic_write::next_unique()));
  if (const auto start = common::process::start_time_of(pid)) {
    name.push_back('-');
    name.append(std::to_string(*start));
  }
  return drop.parent_path() / name;
}

common::Result<fs::path, ClaimError> claim(const fs::path& drop) {
  const fs::path claimed = claim_name(drop);
  std::error_code ec;
  fs::rename(drop, claimed, ec);
  if (ec) {
    return ClaimError{ec == std::errc::no_such_file_or_directory,
                      common::os_error::describe_errno(ec.value())};
  }
  return claimed;
}

bool release(const fs::path& claimed, const fs::path& drop) {
  // A link never replaces an existing file, so a newer drop keeps its name.
  std::error_code ec;
  fs::create_hard_link(claimed, drop, ec);
  if (!ec) {
    fs::remove(claimed, ec);
    return true;
  }
  if (fs::symlink_status(drop, ec).type() == fs::file_type::not_found) {
    fs::rename(claimed, drop, ec);
    return !ec;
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
  const auto start = common::process::start_time_of(owner.pid);
  // A start that cannot be read is taken on the id's word.
  return !start || *start == *owner.start;
}

bool any_drop_or_claim(const fs::path& claude_dir, std::string_view self_id) {
  if (!common::id_validate::validate_agent_id(self_id).ok()) return false;
  std::array<std::string, kiv::poll::DROP_KINDS.size()> drops;
  for (std::size_t i = 0; i < drops.size(); ++i) {
    drops[i] = kiv::poll::drop_file_name(self_id, kiv::poll::DROP_KINDS[i]);
  }
  std::error_code ec;
  fs::directory_iterator it(claude_dir, ec);
  if (ec) return false;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return false;
    const std::string name = it->path().filename().string();
    for (const std::string& drop : drops) {
      if (name == drop || parse_claim(name, drop)) return true;
    }
  }
  return false;
}

std::vector<fs::path> recover_abandoned(const fs::path& claude_dir, std::string_view self_id) {
  std::vector<fs::path> recovered;
  if (!common::id_validate::validate_agent_id(self_id).ok()) return recovered;
  std::error_code ec;
  fs::directory_iterator it(claude_dir, ec);
  if (ec) return recovered;
  // (claim, its drop, when it was made) for every abandoned claim.
  std::vector<std::tuple<fs::path, fs::path, ParsedClaim>> abandoned;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (!name.starts_with('.') || name.find(kClaimedMark) == std::string::npos) continue;
    for (std::string_view kind : kiv::poll::DROP_KINDS) {
      const std::string drop = kiv::poll::drop_file_name(self_id, kind);
      const auto parsed = parse_claim(name, drop);
      if (!parsed) continue;
      std::error_code type_ec;
      // Only a plain file, as only a plain file is ever announced.
      if (it->symlink_status(type_ec).type() != fs::file_type::regular) break;
      if (!owner_runs(parsed->owner))
        abandoned.emplace_back(it->path(), claude_dir / drop, *parsed);
      break;
    }
  }
  std::sort(abandoned.begin(), abandoned.end(), [](const auto& a, const auto& b) {
    const ParsedClaim& x = std::get<2>(a);
    const ParsedClaim& y = std::get<2>(b);
    const std::uint64_t x_start = x.owner.start.value_or(0);
    const std::uint64_t y_start = y.owner.start.value_or(0);
    return std::tie(x.epoch, x_start, x.count, std::get<0>(a)) <
           std::tie(y.epoch, y_start, y.count, std::get<0>(b));
  });
  for (const auto& [claimed, drop, parsed] : abandoned) {
    if (release(claimed, drop)) recovered.push_back(drop);
  }
  return recovered;
}

}  // namespace kiv::drop_claim
