/*
 * Writes an agent's context file and reads its head block back. A save and an amendment take the
 * same path: trim and check the input, take the agent's context lock, get the worktree folder,
 * compose the text, replace the file, then commit while still holding the lock. Once the file is
 * replaced, a failed commit no longer fails the call: it goes to a warning and, unless the files
 * turn out to be committed as they stand, into the outcome. The parsing functions take no lock and
 * answer a malformed block with no stamp.
 */
#include "live/context.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>
#include <vector>

#include "common/home/kivery.h"
#include "common/home/perch.h"
#include "common/ids/id_validate.h"
#include "common/platform/os_error.h"
#include "common/platform/private_fs.h"
#include "common/text/time.h"
#include "common/text/utf8.h"
#include "common/tracked/store_write_check.h"
#include "common/tracked/tracked_commit.h"
#include "common/tracked/tracked_lock.h"
#include "common/tracked/tracked_worktree.h"

namespace live::context {

namespace {

using common::Result;
using common::Status;

// One flag for the whole process, whatever the id: after a warning about one agent, a failure for
// another prints nothing.
std::atomic<bool> g_commit_warning_printed{false};

// ---------------------------------------------------------------------------
// What this module asks of the tracked store: a worktree, and a commit of
// the context files under a composed subject.

struct StoreFailure {
  // Kept apart from the text because worktree_for_write falls back to a plain folder on other
  // failures but must refuse a bad id.
  bool invalid_id = false;
  std::string display;
};

StoreFailure to_failure(const common::tracked::TrackedError& e) {
  return {e.kind == common::tracked::TrackedError::Kind::InvalidId, e.message()};
}

// An empty return means success, the reverse of a Result. The folder is set only then; on failure
// it keeps what the caller had in it.
std::optional<StoreFailure> store_ensure_worktree(std::string_view id, fs::path& folder) {
  auto r = common::tracked::ensure_agent_worktree(id);
  if (!r.ok()) return to_failure(r.error());
  folder = r.value();
  return std::nullopt;
}

std::optional<StoreFailure> store_commit(std::string_view id, const std::vector<std::string>& files,
                                         std::string_view kind, std::string_view body) {
  const std::string subject =
      common::tracked::compose_commit_subject(kind, id, "live_context", body);
  auto r = common::tracked::commit_agent_payload(id, files, subject);
  // git seldom names the file or the cause of a write it was refused.
  if (!r.ok()) return to_failure(common::tracked::naming_refused_store_write(r.error()));
  return std::nullopt;
}

// ---------------------------------------------------------------------------

bool exists_as_any_entry(const fs::path& p) {
  // Looks at the entry itself, not at a link's target, so a dangling link counts as present: an
  // amendment then fails at the read instead of reporting that there is no context. An entry whose
  // status cannot be had counts as absent.
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

std::string now_rfc3339_local() {
  return common::time::format_rfc3339_local(
      static_cast<std::int64_t>(common::kivery::now_epoch_secs()));
}

// The key of a front-matter line: non-empty, only a to z and "_".
bool is_frontmatter_key(std::string_view key) {
  // "head_sha" passes; "Head" and "head-sha" do not, and one such key makes parse_frontmatter_text
  // give up the whole stamp.
  if (key.empty()) return false;
  for (char c : key) {
    if (!((c >= 'a' && c <= 'z') || c == '_')) return false;
  }
  return true;
}

// The head block's lines and the offset of the first body byte, when the
// text has a head block within the line cap.
struct HeadBlock {
  // Views into the text that was searched, which must outlive the block.
  std::vector<std::string_view> lines;
  std::size_t body_offset = 0;
};

// The opening fence must be the very first bytes, and the first closing fence after it ends the
// block. For "---\na: b\n---\nX" the close is found at 4 in the rest, so the body starts at 4 + 4
// + 5 = 13, the X. Two fences with no line between them are not a block, since the closing one
// needs a line feed of its own before it.
std::optional<HeadBlock> find_head_block(std::string_view text) {
  constexpr std::string_view kOpen = "---\n";
  constexpr std::string_view kClose = "\n---\n";
  if (text.substr(0, kOpen.size()) != kOpen) return std::nullopt;
  const std::string_view rest = text.substr(kOpen.size());
  const std::size_t e = rest.find(kClose);
  if (e == std::string_view::npos) return std::nullopt;
  HeadBlock block;
  const std::string_view inner = rest.substr(0, e);
  std::size_t start = 0;
  while (true) {
    const std::size_t lf = inner.find('\n', start);
    block.lines.push_back(inner.substr(start, lf == std::string_view::npos ? lf : lf - start));
    // The 11th line ends the search, so a text that merely opens with a rule and has another far
    // below keeps all of its content in strip_frontmatter.
    if (block.lines.size() > MAX_FRONTMATTER_LINES) return std::nullopt;
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  block.body_offset = kOpen.size() + e + kClose.size();
  return block;
}

// Copies into a new string in one pass, so what was put in is not searched again. The searched
// piece must not be empty: the scan would find it at the same place forever.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t pos = 0;
  while (true) {
    const std::size_t at = text.find(from, pos);
    if (at == std::string::npos) break;
    out.append(text, pos, at - pos);
    out.append(to);
    pos = at + from.size();
  }
  out.append(text, pos, std::string::npos);
  text = std::move(out);
}

}  // namespace

std::string ContextSaveOutcome::debug_fmt() const {
  return std::string("ContextSaveOutcome { saved: ") + (saved ? "true" : "false") + " }";
}

std::string AmendSignoffOutcome::debug_fmt() const {
  return std::string("AmendSignoffOutcome { amended: ") + (amended ? "true" : "false") + " }";
}

void warn_tracked_commit_failure(std::string_view id, std::string_view error_display) {
  // The exchange sets the flag and reads its old value in one step, so of several threads failing
  // at once just one prints.
  if (g_commit_warning_printed.exchange(true)) return;
  std::string line = "WARNING: tracked commit failed for ";
  line.append(id);
  line.append(": ");
  line.append(error_display);
  line.append(" (payload still on disk; further failures silenced)\n");
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void warn_tracked_commit_failure(std::string_view id, const common::tracked::TrackedError& error) {
  warn_tracked_commit_failure(id, error.message());
}

void git_commit_context(const fs::path& /*psyche_dir*/, std::string_view /*self_id*/) {}

fs::path context_lock_path(std::string_view id) {
  return common::tracked::locks_dir() / ("context-" + std::string(id) + ".lock");
}

Result<common::file_lock::FileLock> lock_context(std::string_view id) {
  const fs::path path = context_lock_path(id);
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  // The error names the file: on a full disk the lock is often the first
  // thing that cannot be made, and "no space" alone says not where.
  if (ec) {
    return Result<common::file_lock::FileLock>::failure(
        path.parent_path().string() + ": " + common::os_error::describe_errno(ec.value()));
  }
  auto lock = common::file_lock::FileLock::acquire(path);
  // The path is put in front only when the lock's own error does not contain it, so the message
  // does not name the file twice.
  if (!lock.ok() && lock.error().find(path.string()) == std::string::npos) {
    return Result<common::file_lock::FileLock>::failure(path.string() + ": " + lock.error());
  }
  return lock;
}

Result<fs::path> worktree_for_write(std::string_view self_id) {
  if (!common::id_validate::validate_agent_id(self_id).ok()) {
    return Result<fs::path>::failure("INVALID_ID:" + std::string(self_id));
  }
  fs::path folder;
  auto failure = store_ensure_worktree(self_id, folder);
  if (!failure) return folder;
  if (failure->invalid_id) return Result<fs::path>::failure("INVALID_ID:" + std::string(self_id));
  // The store failed for a reason other than the id, so the context goes into an ordinary folder
  // at the worktree's path: keeping the text matters more here than its history.
  folder = common::kivery::agent_worktree_path(self_id);
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return Result<fs::path>::failure("failed to create worktree dir: " + ec.message());
  // This may use up the process's one warning; a commit that then fails prints nothing more and
  // shows only in the outcome.
  warn_tracked_commit_failure(self_id, failure->display);
  return folder;
}

// Unlike worktree_for_write, neither warns nor makes a plain folder when the store fails.
bool ensure_worktree_quietly(std::string_view self_id) {
  fs::path folder;
  return !store_ensure_worktree(self_id, folder).has_value();
}

Result<std::string> read_text_file(const fs::path& path) {
  // Only the user's own file, never through a link: a worktree that was
  // open to others may hold their file, or their link to one only the
  // user may read, in place of the context.
  auto text = common::private_fs::read_own_file(path);
  if (!text.ok()) return Result<std::string>::failure(text.error());
  if (!common::utf8::is_valid(*text)) {
    return Result<std::string>::failure("stream did not contain valid UTF-8");
  }
  return std::move(*text);
}

Result<ContextSaveOutcome> context_save_result(std::string_view self_id, std::string_view summary) {
  const std::string_view body = common::utf8::trim_white_space(summary);
  if (body.empty()) return Result<ContextSaveOutcome>::failure("empty context body");
  // Checked before the lock, because the id becomes part of the lock file's name.
  if (!common::id_validate::validate_agent_id(self_id).ok()) {
    return Result<ContextSaveOutcome>::failure("INVALID_ID:" + std::string(self_id));
  }
  auto lock = lock_context(self_id);
  if (!lock.ok()) {
    return Result<ContextSaveOutcome>::failure("failed to write context file: " + lock.error());
  }
  auto folder = worktree_for_write(self_id);
  if (!folder.ok()) return Result<ContextSaveOutcome>::failure(folder.error());

  std::string text = common::git::yaml_frontmatter(common::git::stamp());
  text.append(body);
  text.push_back('\n');
  // The old file is not read: a save replaces it whole, amendment sections included. Only an
  // amendment carries earlier text forward.
  auto written = common::kivery::atomic_write_string(*folder / CONTEXT_FILE, text);
  if (!written.ok()) {
    return Result<ContextSaveOutcome>::failure("failed to write context file " +
                                               (*folder / CONTEXT_FILE).string() + ": " +
                                               written.error());
  }

  std::vector<std::string> files{std::string(CONTEXT_FILE)};
  // The memory-format file is not written here, only committed along with the context, and named
  // only when it is there.
  if (exists_as_any_entry(*folder / MEMFORMAT_FILE)) files.emplace_back(MEMFORMAT_FILE);
  // Saved is true from here on, whatever the commit does; a caller that needs the text in the
  // history must look at not_committed as well.
  ContextSaveOutcome outcome{true, *folder / CONTEXT_FILE, std::nullopt};
  if (auto failure = store_commit(self_id, files, "context-save", body)) {
    warn_tracked_commit_failure(self_id, failure->display);
    // The same text saved again leaves git nothing to commit: it is in the
    // history already.
    if (!common::tracked::committed_as_they_stand(*folder, files)) {
      outcome.not_committed = failure->display;
    }
  }
  return outcome;
}

Result<AmendSignoffOutcome> amend_signoff_result(std::string_view self_id,
                                                 std::string_view message) {
  using R = Result<AmendSignoffOutcome>;
  const std::string_view body = common::utf8::trim_white_space(message);
  if (body.empty()) return R::failure("empty amendment body");
  if (!common::id_validate::validate_agent_id(self_id).ok()) {
    return R::failure("INVALID_ID:" + std::string(self_id));
  }
  auto lock = lock_context(self_id);
  if (!lock.ok()) return R::failure("failed to write amended context: " + lock.error());
  auto folder = worktree_for_write(self_id);
  if (!folder.ok()) return R::failure(folder.error());

  const fs::path path = *folder / CONTEXT_FILE;
  // Asked before the read, so that a missing context gets its own prefix while an unreadable one
  // is reported as a read failure.
  if (!exists_as_any_entry(path)) {
    return R::failure(std::string(NO_CONTEXT_PREFIX) + std::string(self_id) +
                      " (nothing to amend \u2014 no stored context)");
  }
  auto old_text = read_text_file(path);
  if (!old_text.ok()) return R::failure("failed to read context file: " + old_text.error());

  // With the end trimmed, exactly one blank line separates the old text from the new heading,
  // however many line feeds the file ended with.
  std::string text(common::utf8::trim_white_space_end(*old_text));
  text.append("\n\n## Post-Signoff Amendment (");
  text.append(now_rfc3339_local());
  text.append(")\n");
  text.append(common::git::yaml_frontmatter(common::git::stamp()));
  text.append(body);
  text.push_back('\n');
  auto written = common::kivery::atomic_write_string(path, text);
  if (!written.ok()) {
    return R::failure("failed to write amended context " + path.string() + ": " + written.error());
  }

  // Reached only once the amended file is in place, and before the commit, so a failed commit does
  // not hold the cursor back.
  common::kivery::bump_last_commune_epoch(self_id);
  AmendSignoffOutcome outcome{true, path, std::nullopt};
  const std::vector<std::string> files{std::string(CONTEXT_FILE)};
  if (auto failure = store_commit(self_id, files, "amend-signoff", body)) {
    warn_tracked_commit_failure(self_id, failure->display);
    if (!common::tracked::committed_as_they_stand(*folder, files)) {
      outcome.not_committed = failure->display;
    }
  }
  return outcome;
}

std::optional<common::git::Stamp> parse_yaml_frontmatter(const fs::path& path) {
  auto text = read_text_file(path);
  if (!text.ok()) return std::nullopt;
  return parse_frontmatter_text(*text);
}

// Strict about form, lenient about content: a line without ": " or with a bad key voids the whole
// stamp, while empty lines and well-formed unknown keys are passed over. When a key occurs twice,
// the later line wins.
std::optional<common::git::Stamp> parse_frontmatter_text(std::string_view text) {
  auto block = find_head_block(text);
  if (!block) return std::nullopt;
  std::optional<std::string> machine, project, branch, head_sha, head_subject;
  for (std::string_view line : block->lines) {
    if (line.empty()) continue;
    // Splits at the first ": " only, so a value may hold one itself: head_subject: "fix: x" gives
    // the key head_subject and the value "fix: x".
    const std::size_t sep = line.find(": ");
    if (sep == std::string_view::npos) return std::nullopt;
    const std::string_view key = line.substr(0, sep);
    if (!is_frontmatter_key(key)) return std::nullopt;
    std::string value = unquote_frontmatter_value(line.substr(sep + 2));
    if (key == "machine") {
      machine = std::move(value);
    } else if (key == "project") {
      project = std::move(value);
    } else if (key == "branch") {
      branch = std::move(value);
    } else if (key == "head_sha") {
      head_sha = std::move(value);
    } else if (key == "head_subject") {
      head_subject = std::move(value);
    }
  }
  // The other three stay empty in the stamp when their lines are absent.
  if (!machine || !project) return std::nullopt;
  return common::git::Stamp{std::move(*machine), std::move(*project), std::move(branch),
                            std::move(head_sha), std::move(head_subject)};
}

// Needs only the fences and the line cap, not valid lines: a block that parse_frontmatter_text
// rejects for a bad key is still cut off here.
std::string_view strip_frontmatter(std::string_view text) {
  auto block = find_head_block(text);
  if (!block) return text;
  return text.substr(block->body_offset);
}

std::string unquote_frontmatter_value(std::string_view value) {
  // The length test comes first because a lone quote is both the first and the last character, and
  // cutting two from it would underflow.
  if (value.size() < 2 || value.front() != '"' || value.back() != '"') return std::string(value);
  std::string out(value.substr(1, value.size() - 2));
  // In this order, so that an escaped backslash before a quote stays a
  // backslash: doubled backslashes to NUL, escaped quotes to quotes, NUL to
  // one backslash.
  replace_all(out, "\\\\", std::string_view("\0", 1));
  // For the inner text a\\\"b, the step above leaves a, NUL, \"b; this one makes it a, NUL, "b;
  // the last gives a\"b.
  replace_all(out, "\\\"", "\"");
  replace_all(out, std::string_view("\0", 1), "\\");
  return out;
}

}  // namespace live::context
