#include "common/tracked/tracked_seed.h"

#include <system_error>

#include "common/home/file_read.h"
#include "common/home/kivery.h"
#include "common/platform/os_error.h"
#include "common/platform/private_fs.h"
#include "common/text/utf8.h"
#include "common/tracked/git.h"
#include "common/tracked/tracked_lock.h"
#include "common/tracked/tracked_migrate.h"

namespace common::tracked {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kMainRef = "refs/heads/main";

bool is_hash(std::string_view text) {
  if (text.size() != 40 && text.size() != 64) return false;
  return text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

bool head_names_main(const fs::path& seed) {
  const auto head = file_read::read_store_file(seed / "HEAD");
  return head && utf8::trim_white_space_end(*head) == "ref: refs/heads/main";
}

bool main_is_set(const fs::path& seed) {
  if (const auto loose = file_read::read_store_file(seed / "refs" / "heads" / "main")) {
    return is_hash(utf8::trim_white_space_end(*loose));
  }
  const auto packed = file_read::read_store_file(seed / "packed-refs");
  if (!packed) return false;
  std::string_view rest = *packed;
  while (!rest.empty()) {
    const std::size_t lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
    line = utf8::trim_white_space_end(line);
    const std::size_t blank = line.find(' ');
    if (blank != std::string_view::npos && line.substr(blank + 1) == kMainRef &&
        is_hash(line.substr(0, blank))) {
      return true;
    }
  }
  return false;
}

/// Closes the seed to other users when found open to them: every
/// agent's history is in it.
void close_to_others(const fs::path& seed) {
  if (auto info = private_fs::inspect(seed);
      info.ok() && info->exists && private_fs::refusal_reason(*info, true).empty()) {
    (void)private_fs::tighten_or_refuse(seed, *info);
  }
}

/// One bootstrap step: git with `args` under SEED_STEP_LIMIT.
TrackedResult<std::string> step(const std::vector<std::string>& args,
                                const std::optional<std::string>& input = std::nullopt) {
  auto out = git::run_git(args, input, SEED_STEP_LIMIT);
  if (!out) return map_git_error(out.error());
  return std::move(*out);
}

/// Runs the bootstrap steps `seed` still lacks. Caller holds the store lock.
TrackedResult<void> complete_seed(const fs::path& seed) {
  std::error_code ec;
  fs::create_directories(seed, ec);
  if (ec && !fs::is_directory(seed)) return TrackedError::io(os_error::describe_errno(ec.value()));
  const std::string s = seed.native();

  if (!fs::exists(seed / "HEAD", ec)) {
    if (auto r = step({"init", "--bare", s}); !r) return r.error();
  }
  for (const auto& [key, value] :
       {std::pair{"gc.worktreePruneExpire", "never"}, std::pair{"core.autocrlf", "false"},
        std::pair{"core.eol", "lf"}}) {
    if (auto r = step({"-C", s, "config", key, value}); !r) return r.error();
  }
  if (!main_is_set(seed)) {
    // Written, not only hashed: the bootstrap commit points at it, and a
    // store without it fails `git fsck`.
    auto tree = step({"-C", s, "hash-object", "-w", "-t", "tree", "--stdin"}, std::string());
    if (!tree) return tree.error();
    auto commit =
        step(with_store_identity(s, {"commit-tree", *tree, "-m", std::string(BOOTSTRAP_SUBJECT)}));
    if (!commit) return commit.error();
    // The empty old value makes git refuse to move a `main` that another
    // writer set meanwhile: nothing in the store ever moves it.
    if (auto r = step(with_store_identity(s, {"update-ref", std::string(kMainRef), *commit, ""}));
        !r) {
      return r.error();
    }
  }
  if (!head_names_main(seed)) {
    if (auto r = step(with_store_identity(s, {"symbolic-ref", "HEAD", std::string(kMainRef)}));
        !r) {
      return r.error();
    }
  }
  return {};
}

}  // namespace

std::vector<std::string> with_store_identity(const std::string& dir,
                                             std::vector<std::string> tail) {
  std::vector<std::string> args = {"-C", dir};
  for (auto& option : identity_options()) args.push_back(std::move(option));
  for (auto& arg : tail) args.push_back(std::move(arg));
  return args;
}

std::vector<std::string> identity_options() {
  return {"-c", "user.name=" + std::string(STORE_USER_NAME), "-c",
          "user.email=" + std::string(STORE_USER_EMAIL)};
}

bool seed_is_complete(const fs::path& seed) { return head_names_main(seed) && main_is_set(seed); }

TrackedResult<fs::path> ensure_seed() {
  const fs::path seed = kivery::seed_path();
  if (seed_is_complete(seed)) {
    close_to_others(seed);
    (void)migrate_legacy(true);
    return seed;
  }
  auto lock = StoreLock::acquire();
  if (!lock) return lock.error();
  bool completed_here = false;
  if (!seed_is_complete(seed)) {
    if (auto done = complete_seed(seed); !done) return done.error();
    completed_here = true;
  }
  close_to_others(seed);
  // Still under the lock: a process that waited for it finds the legacy
  // files of a fresh store already imported.
  (void)migrate_legacy(!completed_here);
  return seed;
}

}  // namespace common::tracked
