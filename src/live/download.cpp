#include "live/download.h"

#include <system_error>

#include "common/home/file_read.h"
#include "common/home/kivery.h"
#include "common/ids/id_validate.h"
#include "common/tracked/git.h"
#include "common/tracked/kept_counts.h"
#include "live/context.h"
#include "live/drift.h"
#include "live/pending.h"

namespace live::context {

namespace fs = std::filesystem;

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

  // A file that is missing simply fails to read.
  if (auto mf = common::file_read::read_utf8_file(dir / MEMFORMAT_FILE)) {
    text.append("<memformat>\n");
    text.append(*mf);
    text.append("</memformat>\n\n");
    found = true;
  }

  // Read once: its stamp and its body come from the same text.
  std::optional<std::string> context;
  if (auto body = read_text_file(dir / CONTEXT_FILE); body.ok()) context = std::move(*body);
  std::optional<common::git::Stamp> stored;
  if (context) stored = parse_frontmatter_text(*context);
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

  if (context) {
    text.append(strip_frontmatter(*context));
    found = true;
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
