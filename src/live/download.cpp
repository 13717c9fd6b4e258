#include "live/download.h"

#include <system_error>

#include "common/file_read.h"
#include "common/id_validate.h"
#include "common/kivery.h"
#include "common/tracked/git.h"
#include "common/tracked/kept_counts.h"
#include "live/context.h"
#include "live/drift.h"
#include "live/pending.h"

namespace live::context {

namespace fs = std::filesystem;

namespace {

bool file_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

}  // namespace

std::string no_context_token(std::string_view self_id) {
  return std::string(NO_CONTEXT_PREFIX) + std::string(self_id) + " (no stored context)";
}

std::optional<std::string> download_payload(std::string_view self_id) {
  // The id names a folder and drop files: nothing outside the rule may
  // become a path.
  if (!common::id_validate::validate_agent_id(self_id).ok()) return std::nullopt;
  std::string text;
  bool found = false;
  const fs::path dir = common::kivery::agent_worktree_path(self_id);

  const fs::path memformat = dir / MEMFORMAT_FILE;
  if (file_exists(memformat)) {
    if (auto mf = common::file_read::read_utf8_file(memformat)) {
      text.append("<memformat>\n");
      text.append(*mf);
      text.append("</memformat>\n\n");
      found = true;
    }
  }

  const fs::path context_path = dir / CONTEXT_FILE;
  std::optional<common::git::Stamp> stored;
  if (file_exists(context_path)) stored = parse_yaml_frontmatter(context_path);
  if (stored) {
    text.append("<psyche-stamp");
    text.append(common::git::event_attrs(*stored));
    text.append("/>\n");
  }

  // The counts ask git only what the stamp's own run left open, and
  // nothing at all when the repository has not moved since they were kept.
  // The stored head comes from a file the psyche can edit: commits_since
  // takes it only when it has the form of a commit id.
  const common::git::CountedReading here =
      common::git::read_counted(common::kivery::perch_dir(self_id) / KEPT_COUNTS_FILE,
                                stored ? stored->head_sha : std::nullopt);
  const common::git::Stamp& current = here.stamp;
  const std::uint64_t since = here.since.value_or(0);
  const std::uint64_t unpulled = here.unpulled.value_or(0);
  text.append("<current");
  text.append(common::git::event_attrs(current));
  text.append(" commits_since=\"" + std::to_string(since) + "\"");
  text.append(" commits_unpulled=\"" + std::to_string(unpulled) + "\"");
  text.append("/>\n");

  if (project_drifted(stored, current) && !is_suppressed(self_id, current.project)) {
    text.append(DRIFT_DIRECTIVE);
  }

  if (file_exists(context_path)) {
    if (auto body = read_text_file(context_path); body.ok()) {
      text.append(strip_frontmatter(*body));
      found = true;
    }
  }

  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  if (!ec && append_pending_sections(text, cwd, self_id)) found = true;

  if (!found) return std::nullopt;
  return text;
}

std::optional<std::string> download_payload_for_injection(std::string_view self_id) {
  auto text = download_payload(self_id);
  if (!text) return std::nullopt;
  return strip_pulse_log(*text);
}

}  // namespace live::context
