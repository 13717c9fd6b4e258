#include "live/pending.h"

#include <system_error>

#include "common/display/console.h"
#include "common/home/kivery.h"
#include "common/home/perch.h"
#include "common/ids/id_validate.h"
#include "common/platform/folder_handle.h"
#include "common/platform/regular_file.h"
#include "common/project/project_file.h"
#include "common/text/time.h"
#include "common/text/utf8.h"
#include "kiv/drop_claim.h"
#include "kiv/file_drop.h"
#include "live/context.h"

namespace live::context {

namespace fs = std::filesystem;

namespace {

std::string written_time(const common::regular_file::RegularFile& file) {
  const std::int64_t epoch =
      file.mtime_epoch.value_or(static_cast<std::int64_t>(common::kivery::now_epoch_secs()));
  return common::time::format_rfc3339_local(epoch);
}

// Appends `section` to the context file by writing the whole new text; the
// error text of a failure.
common::Status append_to_context(const fs::path& context_path, std::string_view section) {
  std::error_code ec;
  fs::create_directories(context_path.parent_path(), ec);
  std::string text;
  if (fs::symlink_status(context_path, ec).type() != fs::file_type::not_found) {
    auto old = read_text_file(context_path);
    if (!old.ok()) return common::Status::failure(old.error());
    text = std::move(*old);
  }
  text.append(section);
  return common::kivery::atomic_write_string(context_path, text);
}

}  // namespace

std::string pending_section(std::string_view label, std::string_view written,
                            std::string_view content) {
  std::string section = "\n## ";
  section.append(label);
  section.append(" (written ");
  section.append(written);
  section.append(")\n");
  section.append(content);
  if (content.empty() || content.back() != '\n') section.push_back('\n');
  return section;
}

bool append_pending_sections(std::string& text, const fs::path& cwd, std::string_view self_id) {
  if (!common::id_validate::validate_agent_id(self_id).ok()) return false;
  // Opened once: every look, claim, read and removal below goes through
  // this folder, so one swapped for a link meanwhile is never acted on. A
  // `.claude` that is itself a link holds no drops of this project.
  const auto opened = common::folder_handle::Folder::open(kiv::poll::drop_dir(cwd));
  if (!opened.ok()) {
    if (!opened.error().gone) {
      common::project_file::say_left_alone(kiv::poll::drop_dir(cwd), opened.error().message);
    }
    return false;
  }
  const common::folder_handle::Folder& folder = *opened;
  // Most downloads find nothing to fold: the lock and the worktree serve only
  // a fold or a recovery, so one listing of the folder says first whether
  // there is anything to take.
  if (!kiv::drop_claim::any_drop_or_claim(folder, self_id)) return false;
  // A folder others can write in holds nothing that is surely the agent's:
  // its drops and claims are left as they are, neither folded nor recovered.
  if (const std::string why = common::project_file::folder_refusal(folder); !why.empty()) {
    common::project_file::say_left_alone(folder.path(), why);
    return false;
  }
  auto lock = lock_context(self_id);
  // Without the lock a fold could lose another writer's section; the drops
  // stay for a later attempt.
  if (!lock.ok()) return false;
  (void)ensure_worktree_quietly(self_id);
  const fs::path context_path = common::kivery::agent_worktree_path(self_id) / CONTEXT_FILE;

  // A drop that a killed consumer left claimed is pending as much as one
  // under its own name.
  (void)kiv::drop_claim::recover_abandoned(folder, self_id);
  bool added = false;
  for (const DropKind& kind : PENDING_DROP_KINDS) {
    const std::string name = kiv::poll::drop_file_name(self_id, kind.kind);
    const fs::path drop = folder.path() / name;
    if (folder.entry(name).type != common::folder_handle::EntryType::Regular) continue;
    // Another user's drop, or one others can write, is not the agent's
    // word: it stays where it is, unclaimed.
    if (const std::string why = common::project_file::file_refusal(folder, name); !why.empty()) {
      common::project_file::say_left_alone(drop, why);
      continue;
    }
    auto claim = kiv::drop_claim::claim(folder, name);
    if (!claim.ok()) continue;  // another consumer took it first, or it is gone
    const kiv::drop_claim::Claim claimed = *claim;
    auto file = folder.read(claimed.claimed);
    if (file.ok()) {
      if (const std::string why = common::project_file::file_refusal(*file); !why.empty()) {
        (void)kiv::drop_claim::release(folder, claimed);
        common::project_file::say_left_alone(drop, why);
        continue;
      }
    }
    if (!file.ok() || !common::utf8::is_valid(file->bytes)) {
      (void)kiv::drop_claim::release(folder, claimed);
      continue;
    }
    const std::string section = pending_section(kind.label, written_time(*file), file->bytes);
    auto appended = append_to_context(context_path, section);
    if (!appended.ok()) {
      common::console::eprint_warning_line("psyche-download: failed to append pending " +
                                           std::string(kind.kind) + " for " + std::string(self_id) +
                                           " to " + context_path.string() + ": " +
                                           appended.error() + " (drop file retained for retry)");
      (void)kiv::drop_claim::release(folder, claimed);
      continue;
    }
    (void)folder.remove(claimed.claimed);
    if (!text.empty() && text.back() != '\n') text.push_back('\n');
    text.append(section);
    added = true;
  }
  return added;
}

std::string strip_pulse_log(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    if (text.substr(start, PULSE_LOG_HEADING.size()) == PULSE_LOG_HEADING) {
      std::string kept(common::utf8::trim_white_space_end(text.substr(0, start)));
      kept.push_back('\n');
      return kept;
    }
    const std::size_t lf = text.find('\n', start);
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  return std::string(text);
}

}  // namespace live::context
