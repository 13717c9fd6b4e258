#include "kiv/file_drop.h"

#include <optional>
#include <set>
#include <system_error>
#include <utility>

#include "common/home/perch.h"
#include "common/ids/id_validate.h"
#include "common/platform/file_identity.h"
#include "common/platform/file_times.h"
#include "common/platform/folder_handle.h"
#include "kiv/drop_claim.h"
#include "kiv/event_envelope.h"

namespace kiv::poll {

namespace fs = std::filesystem;

std::string drop_file_name(std::string_view self_id, std::string_view kind) {
  return std::string(self_id) + "-" + std::string(kind) + ".md";
}

fs::path drop_dir(const fs::path& root) { return root / DROP_DIR_NAME; }

std::vector<Drop> scan_drop_files(const fs::path& root, std::string_view self_id) {
  std::vector<Drop> drops;
  // The id becomes a file name: only a well-formed id may.
  if (!common::id_validate::validate_agent_id(self_id).ok()) return drops;
  // A `.claude` that is a link is no drop folder: the files it leads to
  // are not the project's.
  const auto folder = common::folder_handle::Folder::open(drop_dir(root));
  if (!folder.ok()) return drops;
  return scan_drop_files(*folder, root, self_id);
}

std::vector<Drop> scan_drop_files(const common::folder_handle::Folder& folder, const fs::path& root,
                                  std::string_view self_id) {
  std::vector<Drop> drops;
  if (!common::id_validate::validate_agent_id(self_id).ok()) return drops;
  std::optional<fs::path> resolved_root;
  for (std::string_view kind : DROP_KINDS) {
    const std::string name = drop_file_name(self_id, kind);
    // A symlink could point the psyche at any file of the user's; only a
    // plain file the agent wrote counts.
    if (folder.entry(name).type != common::folder_handle::EntryType::Regular) continue;
    if (!resolved_root) {
      std::error_code ec;
      resolved_root = fs::canonical(root, ec);
      if (ec) resolved_root = fs::absolute(root, ec);
    }
    drops.push_back(Drop{std::string(kind), common::kivery::to_forward_slash(
                                                *resolved_root / DROP_DIR_NAME / name)});
  }
  return drops;
}

std::string drop_version(const fs::path& path) {
  const auto identity = common::file_identity::identity_of(path);
  const auto changed = common::file_times::status_change_time_ns(path);
  if (!identity || !changed) return {};
  return std::to_string(identity->inode) + ":" + std::to_string(*changed);
}

std::vector<Drop> dedupe_drops(AnnouncedDrops& announced, const std::vector<Drop>& drops,
                               const std::function<std::string(const Drop&)>& version_of) {
  std::set<std::string> present;
  for (const Drop& drop : drops) present.insert(drop.path);
  std::erase_if(announced, [&](const auto& entry) { return !present.contains(entry.first); });

  std::vector<Drop> fresh;
  for (const Drop& drop : drops) {
    std::string version = version_of ? version_of(drop) : std::string();
    const auto [at, added] = announced.try_emplace(drop.path, version);
    if (!added && at->second == version) continue;
    at->second = std::move(version);
    fresh.push_back(drop);
  }
  return fresh;
}

FileDropAnnouncer::FileDropAnnouncer(std::string self_id) : self_id_(std::move(self_id)) {}

std::vector<Announcement> FileDropAnnouncer::announce(const fs::path& root) {
  std::vector<Announcement> done;
  // A drop left claimed by a consumer that died is announced again, as if
  // written anew.
  const auto folder = common::folder_handle::Folder::open(drop_dir(root));
  std::vector<Drop> present;
  if (folder.ok()) {
    (void)drop_claim::recover_abandoned(*folder, self_id_);
    // scan_drop_files checks the id, which keeps the psyche id path-safe too.
    present = scan_drop_files(*folder, root, self_id_);
  }
  const std::vector<Drop> fresh =
      dedupe_drops(announced_, present,
                   [](const Drop& drop) { return drop_version(fs::path(drop.path)); });
  if (fresh.empty()) return done;
  const std::string psyche = common::id_validate::psyche_perch_id(self_id_);
  for (const Drop& drop : fresh) {
    std::string envelope = compose_file_drop_event(drop.kind, drop.path, self_id_);
    auto delivery = send::deliver_body(psyche, self_id_, envelope);
    // Neither written nor spooled: keeping the path would silence this drop
    // for as long as the file stays, so let the next step try again.
    if (!delivery.ok()) announced_.erase(drop.path);
    done.push_back(Announcement{drop, std::move(envelope), std::move(delivery)});
  }
  return done;
}

}  // namespace kiv::poll
