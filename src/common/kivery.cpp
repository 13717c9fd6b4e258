/*
 * Derives the program's paths from one home directory and replaces files whole. nuq_home reads the
 * environment anew on each call and creates the root when it is missing; the directory functions
 * build on it and create their own leaf, while the file and worktree functions only join names
 * below those directories. A home that cannot be determined or created ends in fatal, whereas the
 * file operations at the end report failure through Status and leave the decision to the caller.
 */
#include "common/kivery.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "common/env.h"
#include "common/fatal.h"
#include "common/utf8.h"

namespace common::kivery {

namespace {

constexpr const char* kMissingProfile = "LOCALAPPDATA or USERPROFILE must be set on Windows";
constexpr const char* kMissingClaudeRoot =
    "USERPROFILE must be set on Windows when CLAUDE_CONFIG_DIR unset";
constexpr const char* kMissingVariable = "environment variable not found";

// Creates `dir` with its missing parents when nothing exists there yet.
// Existence is tested once; a concurrent creator is no error.
void ensure_dir(const fs::path& dir, const char* failure_message, bool private_leaf) {
  std::error_code ec;
  // symlink_status does not follow links, so even a dangling symlink counts as present and is left
  // as it is.
  if (fs::exists(fs::symlink_status(dir, ec)) || fs::exists(dir, ec)) return;
  fs::create_directories(dir, ec);
  // An error matters only if no directory stands there afterwards; this is what lets a concurrent
  // creator win quietly.
  if (ec && !fs::is_directory(dir)) {
    fatal(std::string(failure_message) + ": " + describe_errno(ec.value()));
  }
  // Reached only when the test above found nothing, so a directory that already existed keeps its
  // mode. Parents created on the way are not restricted.
  if (private_leaf) ::chmod(dir.c_str(), 0700);
}

// Joins the parts in order, so {"psyches", "tracked"} gives <home>/psyches/tracked. The leaf gets
// the default mode; only a home directory created by nuq_home is narrowed to 0700.
fs::path home_child(std::initializer_list<const char*> parts, const char* failure_message) {
  fs::path p = nuq_home();
  for (const char* part : parts) p /= part;
  ensure_dir(p, failure_message, false);
  return p;
}

}  // namespace

// Keeps the number beside the system's text: ENOENT on Linux reads "No such file or directory (os
// error 2)".
std::string describe_errno(int err) {
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

fs::path platform_default_nuq_home() {
  if (auto local = env::get_non_empty("LOCALAPPDATA")) return fs::path(*local) / "nuq";
  if (auto profile = env::get("USERPROFILE")) {
    return fs::path(*profile) / "AppData" / "Local" / "nuq";
  }
  // Linux counterparts of the Windows profile directories.
  if (auto xdg = env::get_non_empty("XDG_DATA_HOME")) return fs::path(*xdg) / "nuq";
  if (auto home = env::get_non_empty("HOME")) {
    return fs::path(*home) / ".local" / "share" / "nuq";
  }
  fatal(std::string(kMissingProfile) + ": " + kMissingVariable);
}

fs::path nuq_home() {
  // NUQ_HOME is taken as the root itself, with no "nuq" appended, unlike the platform defaults.
  if (auto v = env::get_non_empty("NUQ_HOME")) {
    fs::path root(*v);
    ensure_dir(root, "Failed to create NUQ_HOME directory", true);
    return root;
  }
  fs::path root = platform_default_nuq_home();
  ensure_dir(root, "Failed to create nuq home directory", true);
  return root;
}

fs::path kivery_dir() { return home_child({"kivery"}, "Failed to create kivery directory"); }
fs::path psyche_dir() {
  return home_child({"psyches", "tracked"}, "Failed to create psyche directory");
}
fs::path tracked_root() { return psyche_dir(); }
// Private: it holds the wrapper's pid file, which other users must not rewrite.
fs::path status_dir() {
  fs::path p = nuq_home() / "status";
  ensure_dir(p, "Failed to create status directory", true);
  return p;
}
fs::path pulse_dir() { return home_child({"pulses"}, "Failed to create pulse directory"); }
fs::path bin_dir() { return home_child({"bin"}, "Failed to create bin dir"); }

fs::path last_seen_version_file() { return nuq_home() / "last-seen-version.json"; }
// Creates the kivery but not the perch directory, so a returned path may not exist. The id is
// joined as given and must already be well formed: joining an absolute path would discard the
// kivery part.
fs::path perch_dir(std::string_view id) { return kivery_dir() / fs::path(std::string(id)); }
fs::path info_file(std::string_view id) { return perch_dir(id) / "info.json"; }
fs::path ready_file(std::string_view id) { return perch_dir(id) / "ready"; }
fs::path last_commune_epoch_path(std::string_view id) {
  return perch_dir(id) / ".last-commune-epoch";
}
fs::path seed_path() { return tracked_root() / "seed"; }
fs::path agent_worktree_path(std::string_view id) {
  return tracked_root() / "agents" / fs::path(std::string(id));
}
fs::path project_worktree_path(std::string_view name) {
  return tracked_root() / "projects" / fs::path(std::string(name));
}
fs::path echo_input_path(std::int64_t epoch) {
  return psyche_dir() / ("echo-input-" + std::to_string(epoch) + ".jsonl");
}

fs::path claude_projects_root() {
  // CLAUDE_CONFIG_DIR replaces the whole ".claude" directory, so only "projects" is added to it.
  // Nothing is created on any branch.
  if (auto dir = env::get_non_empty("CLAUDE_CONFIG_DIR")) return fs::path(*dir) / "projects";
  fs::path claude_dir;
  if (auto profile = env::get("USERPROFILE")) {
    claude_dir = fs::path(*profile) / ".claude";
  } else if (auto home = env::get_non_empty("HOME")) {
    claude_dir = fs::path(*home) / ".claude";
  } else {
    fatal(std::string(kMissingClaudeRoot) + ": " + kMissingVariable);
  }
  return claude_dir / "projects";
}

std::string agent_branch(std::string_view id) { return "a-" + std::string(id); }
std::string project_branch(std::string_view name) { return "p-" + std::string(name); }

// Turns a path into a single directory name: "/home/a_b/é" becomes "-home-a-b--". Different paths
// can share a name, so the result cannot be turned back into a path.
std::string encode_project_path(const fs::path& dir) {
  const std::string text = utf8::to_lossy(dir.native());
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                      (c >= '0' && c <= '9') || c == '-';
    out += keep ? static_cast<char>(c) : '-';
    // One dash per character, however many bytes it takes.
    const std::size_t len = utf8::sequence_length(text, i);
    // A length of 0 still advances by one byte, otherwise the loop would never end.
    i += len == 0 ? 1 : len;
  }
  return out;
}

// Writes a temporary file beside the target and renames it over the target, so a reader sees the
// old text or the new, never a part. Being in the same directory keeps the rename within one file
// system. Nothing is flushed to disk here; sync_file does that separately.
Status atomic_write_string(const fs::path& target, std::string_view text) {
  static std::atomic<unsigned> counter{0};
  std::string name = target.filename().native();
  // Affects the temporary name only; the rename below still goes to the real target.
  if (name.empty() || !utf8::is_valid(name)) name = "epoch";
  // Unique per process and per call, so two writers never share a file.
  const std::string tmp_name = name + "." + std::to_string(::getpid()) + "." +
                               std::to_string(counter.fetch_add(1)) + ".tmp";
  const fs::path tmp = target.parent_path() / tmp_name;

  // The target takes over this file's owner-only mode, whatever mode it had before. O_TRUNC clears
  // a leftover from an earlier process that had the same pid.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Status::failure(describe_errno(errno));
  std::size_t done = 0;
  while (done < text.size()) {
    // A write may take fewer bytes than asked, so each round continues from done.
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close and unlink may overwrite errno.
      const int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return Status::failure(describe_errno(err));
    }
    done += static_cast<std::size_t>(n);
  }
  // Close can report a delayed write error, so the rename waits for its success and the old target
  // stays in place otherwise.
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return Status::failure(describe_errno(err));
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return Status::failure(describe_errno(err));
  }
  return Status::success();
}

// A read-only descriptor is enough for fsync on Linux. This flushes the file itself, not the
// directory entry that a rename changed.
Status sync_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Status::failure(describe_errno(errno));
  const int rc = ::fsync(fd);
  const int err = errno;
  ::close(fd);
  if (rc != 0) return Status::failure(describe_errno(err));
  return Status::success();
}

}  // namespace common::kivery
