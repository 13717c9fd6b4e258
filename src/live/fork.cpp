/*
 * Makes a new agent out of a stored one in three stages: checks, copy and commit, start. run_fork
 * passes both ids through check_fork and the start's own preflight before fork_files_only writes
 * anything, then hands the same request to the start. Only the context file is required; trouble
 * with the memory format or the commit is reported and the fork goes on. The copy works on the
 * agents' worktree directories, which must be set up before the source's files are looked for.
 */
#include "live/fork.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/home/kivery.h"
#include "common/ids/id_validate.h"
#include "common/platform/os_error.h"
#include "common/tracked/tracked_commit.h"
#include "common/tracked/tracked_worktree.h"
#include "live/command_output.h"
#include "live/context.h"

namespace live::fork {

namespace fs = std::filesystem;
using common::Status;

namespace {

using live::command_output::write_all;

// Looks at the entry itself without following a link, so a dangling link counts as existing. A
// look that fails with an error counts as absent.
bool exists_as_any_entry(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

// Copies `from` over `to` byte for byte; the target is replaced whole by a
// rename, never written through a link. The system's error text on failure.
Status copy_whole(const fs::path& from, const fs::path& to) {
  std::ifstream in(from, std::ios::binary);
  // A stream need not set errno when it fails to open, so a zero falls back to a plausible code
  // instead of a message about success.
  if (!in) return Status::failure(common::os_error::describe_errno(errno ? errno : ENOENT));
  // The whole source is in memory before the target is touched, so a failed read leaves the target
  // as it was.
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return Status::failure(common::os_error::describe_errno(errno ? errno : EIO));
  return common::kivery::atomic_write_string(to, bytes);
}

}  // namespace

Status check_fork(std::string_view src, std::string_view new_id) {
  if (auto check = common::id_validate::validate_agent_id(src); !check.ok()) {
    return Status::failure("INVALID_SRC:" + std::string(src) + " (" + check.error() + ")");
  }
  if (auto check = common::id_validate::validate_agent_id(new_id); !check.ok()) {
    return Status::failure("INVALID_NEW_ID:" + std::string(new_id) + " (" + check.error() + ")");
  }
  if (src == new_id) {
    return Status::failure("INVALID_FORK:" + std::string(src) + " src and new_id must differ");
  }
  // The perch's info file stands for the perch: any entry under that name, even a broken link,
  // means the id is taken.
  if (exists_as_any_entry(common::kivery::info_file(new_id))) {
    return Status::failure("COLLISION:" + std::string(new_id) +
                           " already has a perch (use a different new_id)");
  }
  return Status::success();
}

Status fork_files_only(std::string_view src, std::string_view new_id) {
  // Checked again although run_fork has done so, because a perch may have appeared since and this
  // function can be called on its own.
  if (auto checked = check_fork(src, new_id); !checked.ok()) return checked;
  // Held until this function returns, so the copy and its commit are covered together.
  auto lock = context::lock_context(new_id);
  if (!lock.ok()) {
    return Status::failure("LOCK_FAILED:" + std::string(new_id) + " (" + lock.error() + ")");
  }
  // First use of the store (seed, legacy migration) happens here, before
  // the source's files are looked for.
  (void)common::tracked::ensure_agent_worktree(src);
  (void)common::tracked::ensure_agent_worktree(new_id);

  const fs::path from_dir = common::kivery::agent_worktree_path(src);
  const fs::path to_dir = common::kivery::agent_worktree_path(new_id);
  const fs::path from_context = from_dir / context::CONTEXT_FILE;
  const fs::path to_context = to_dir / context::CONTEXT_FILE;
  const fs::path from_memformat = from_dir / context::MEMFORMAT_FILE;
  const fs::path to_memformat = to_dir / context::MEMFORMAT_FILE;

  if (!exists_as_any_entry(from_context)) {
    return Status::failure("NO_CONTEXT:" + std::string(src) + " (no agents/" + std::string(src) +
                           "/live_context.md \u2014 nothing to fork)");
  }
  std::error_code ec;
  // The error is not looked at here: a directory that could not be made shows up as a failed copy
  // just below.
  fs::create_directories(to_context.parent_path(), ec);
  if (auto copied = copy_whole(from_context, to_context); !copied.ok()) {
    return Status::failure("COPY_FAILED:" + from_context.string() + " -> " + to_context.string() +
                           " (" + copied.error() + ")");
  }
  bool memformat_copied = false;
  if (exists_as_any_entry(from_memformat)) {
    if (auto copied = copy_whole(from_memformat, to_memformat); copied.ok()) {
      memformat_copied = true;
    } else {
      write_all(stderr, "[fork] memformat copy failed (non-fatal): " + copied.error() + "\n");
    }
  }

  // Names only what was copied, so after a failed memory format copy the commit lists the context
  // alone and its subject says "live_context".
  std::vector<std::string> files{std::string(context::CONTEXT_FILE)};
  if (memformat_copied) files.emplace_back(context::MEMFORMAT_FILE);
  const std::string subject = common::tracked::compose_commit_subject(
      "context-save", new_id, memformat_copied ? "memformat" : "live_context", "fork");
  // A failed commit still ends in success, since the new agent can start from the files on disk.
  if (auto committed = common::tracked::commit_agent_payload(new_id, files, subject);
      !committed.ok()) {
    write_all(stderr, "[fork] tracked commit failed for " + std::string(new_id) +
                          " (payload still on disk): " + committed.error().message() + "\n");
  }
  return Status::success();
}

int run_fork(const cli::LiveCommands::Fork& args, start::WrapperLogPath wrapper_log) {
  // One request serves both the preflight and the start, so what was checked is what gets started.
  const start::StartRequest request{args.new_id, args.period, common::agent_ids::BumpEvent::Start};
  // Every refusal comes before the copy: a fork whose start is refused
  // would leave a committed copy under an id that never runs.
  if (auto checked = check_fork(args.src, args.new_id); !checked.ok()) {
    write_all(stderr, checked.error() + "\n");
    return 1;
  }
  // An answer here is the exit status to return; an empty one means that the start may go ahead.
  if (auto refused = start::preflight(request, "live fork")) return *refused;
  if (auto forked = fork_files_only(args.src, args.new_id); !forked.ok()) {
    write_all(stderr, forked.error() + "\n");
    return 1;
  }
  // Printed before the start, so it tells of the finished copy even when the start then fails.
  write_all(stdout, "Forked '" + args.src + "' to '" + args.new_id + "'.\n");
  return start::start_live_agent(request, wrapper_log);
}

}  // namespace live::fork
