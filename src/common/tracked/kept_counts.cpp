/*
 * Answers the current directory's provenance stamp with two commit counts, starting git only when
 * a result kept in a JSON file no longer fits. A fingerprint text built from the repository's own
 * files decides that: it is compared with the one kept beside the result, along with the commit
 * the caller counts from. On a match the kept values are served; otherwise git is asked, and the
 * fingerprint is taken a second time before the new result is written. Whatever the fingerprint
 * cannot cover, such as a detached head or a linked worktree, goes to git on each call.
 */
#include "common/tracked/kept_counts.h"

#include <nlohmann/json.hpp>
#include <string_view>
#include <system_error>

#include "common/home/file_read.h"
#include "common/home/kivery.h"
#include "common/platform/file_identity.h"

namespace common::git {

namespace fs = std::filesystem;

namespace {

// Written into the kept file and compared on reading; a file without the field reads as 0 and is
// passed over.
constexpr int kKeptVersion = 1;

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  return text;
}

// The .git folder above `dir` (the nearest), when it is a plain folder;
// nothing for a linked worktree or submodule (.git is a file there) or no
// repository at all.
std::optional<fs::path> git_folder(const fs::path& dir) {
  std::error_code ec;
  for (fs::path at = dir; !at.empty(); at = at.parent_path()) {
    const auto status = fs::symlink_status(at / ".git", ec);
    if (fs::is_directory(status)) return at / ".git";
    // A file or link named .git ends the walk: going higher could find the repository around a
    // submodule and fingerprint the wrong one.
    if (fs::exists(status)) return std::nullopt;
    // The root is its own parent path, so without this stop the loop would not end.
    if (at == at.root_path()) break;
  }
  return std::nullopt;
}

// Inode, size and modification time stand for the content; "-" marks a file without an identity,
// so its appearing changes the text too.
std::string identity_text(const fs::path& path) {
  const auto id = file_identity::identity_of(path);
  if (!id) return "-";
  return std::to_string(id->inode) + "/" + std::to_string(id->size) + "/" +
         std::to_string(id->mtime_ns);
}

// The upstream ref file of `branch` as config names it, or "" for none.
std::string upstream_ref(const std::string& config, const std::string& branch) {
  const std::string header = "[branch \"" + branch + "\"]";
  std::string remote, merge;
  bool inside = false;
  std::size_t pos = 0;
  while (pos < config.size()) {
    // The clamp lets a last line without a line feed be read; pos then passes the size and ends
    // the loop.
    const std::size_t end = std::min(config.find('\n', pos), config.size());
    std::string line = config.substr(pos, end - pos);
    pos = end + 1;
    const auto first = line.find_first_not_of(" \t");
    if (first == std::string::npos) continue;
    line = trimmed(line.substr(first));
    if (line.front() == '[') {
      inside = line == header;
      continue;
    }
    if (!inside) continue;
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = trimmed(line.substr(0, eq));
    std::string value = line.substr(eq + 1);
    value.erase(0, value.find_first_not_of(" \t"));
    if (key == "remote") remote = value;
    if (key == "merge") merge = value;
  }
  constexpr std::string_view kHeads = "refs/heads/";
  if (remote.empty() || merge.rfind(kHeads, 0) != 0) return "";
  if (remote == ".") return std::string(merge);
  // Remote "origin" with merge "refs/heads/main" gives "refs/remotes/origin/main".
  return "refs/remotes/" + remote + "/" + merge.substr(kHeads.size());
}

}  // namespace

// Builds the text from file reads alone, without a git run. Nothing means that a kept result can
// neither be used nor written.
std::optional<std::string> repository_fingerprint(const fs::path& dir) {
  const auto git = git_folder(dir);
  if (!git) return std::nullopt;
  const auto head = file_read::read_utf8_project_file(*git / "HEAD");
  constexpr std::string_view kRef = "ref: refs/heads/";
  if (!head || head->rfind(kRef, 0) != 0) return std::nullopt;  // detached, or odd
  const std::string branch = trimmed(head->substr(kRef.size()));
  // The name becomes part of a path below, where ".." could lead out of refs/heads.
  if (branch.empty() || branch.find("..") != std::string::npos) return std::nullopt;
  const auto config = file_read::read_utf8_project_file(*git / "config");
  if (!config) return std::nullopt;
  std::string text = "dir " + dir.string() + "\ngit " + git->string() + "\nhead " + *head;
  text += "\nconfig " + identity_text(*git / "config");
  text += "\npacked " + identity_text(*git / "packed-refs");
  // A branch with neither a loose ref nor packed refs is unborn (or kept in
  // a form we do not read): git answers that.
  const auto ref = file_read::read_utf8_project_file(*git / "refs" / "heads" / branch);
  if (!ref && !fs::exists(*git / "packed-refs")) return std::nullopt;
  // "-" stands for a branch found only in packed form; a later commit writes a loose ref, and the
  // text changes.
  text += "\nref " + (ref ? trimmed(*ref) : std::string("-"));
  const std::string upstream = upstream_ref(*config, branch);
  if (!upstream.empty() && upstream.find("..") == std::string::npos) {
    // A fetch can move the upstream while HEAD and the branch stay put, which changes the unpulled
    // count.
    const auto up = file_read::read_utf8_project_file(*git / upstream);
    text += "\nupstream " + upstream + " " + (up ? trimmed(*up) : std::string("-"));
  }
  return text;
}

namespace {

nlohmann::json optional_text(const std::optional<std::string>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}
nlohmann::json optional_count(const std::optional<std::uint64_t>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

// Gives the kept result only when version, fingerprint and stored commit all agree. The machine
// name is asked anew, as the fingerprint does not cover it.
std::optional<CountedReading> kept_reading(const fs::path& kept, const std::string& fingerprint,
                                           const std::optional<std::string>& stored) {
  const auto text = file_read::read_utf8_file(kept);
  if (!text) return std::nullopt;
  const auto doc = nlohmann::json::parse(*text, nullptr, false);
  if (!doc.is_object() || doc.value("version", 0) != kKeptVersion) return std::nullopt;
  // A missing field or one of another type throws here and counts as no kept result.
  try {
    if (doc.at("fingerprint").get<std::string>() != fingerprint) return std::nullopt;
    const auto& kept_stored = doc.at("stored");
    // Null must pair with no stored commit: a kept null against a given commit compares true with
    // false and is refused.
    if (kept_stored.is_null() != !stored) return std::nullopt;
    if (stored && kept_stored.get<std::string>() != *stored) return std::nullopt;
    CountedReading reading;
    reading.stamp.machine = machine_name();
    reading.stamp.project = doc.at("project").get<std::string>();
    const auto text_of = [&](const char* name) -> std::optional<std::string> {
      const auto& v = doc.at(name);
      if (v.is_null()) return std::nullopt;
      return v.get<std::string>();
    };
    const auto count_of = [&](const char* name) -> std::optional<std::uint64_t> {
      const auto& v = doc.at(name);
      if (v.is_null()) return std::nullopt;
      return v.get<std::uint64_t>();
    };
    reading.stamp.branch = text_of("branch");
    reading.stamp.head_sha = text_of("head_sha");
    reading.stamp.head_subject = text_of("head_subject");
    reading.since = count_of("since");
    reading.unpulled = count_of("unpulled");
    if (!reading.stamp.branch || !reading.stamp.head_sha) return std::nullopt;
    return reading;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

}  // namespace

CountedReading read_counted(const fs::path& kept, const std::optional<std::string>& stored) {
  std::error_code ec;
  fs::path dir = fs::current_path(ec);
  if (ec) dir = ".";
  const auto fingerprint = repository_fingerprint(dir);
  if (fingerprint) {
    if (auto reading = kept_reading(kept, *fingerprint, stored)) return *reading;
  }
  // Asked afresh, because read_stamp may serve a stamp some seconds old, taken before the
  // fingerprint it would be filed under.
  const StampReading here = read_stamp_at(dir);
  CountedReading reading;
  reading.stamp = here.stamp;
  if (stored) reading.since = commits_since(here, *stored);
  reading.unpulled = commits_unpulled(here);
  // Kept only for a branch with a commit, and only when the files still
  // read as they did before git was asked: a commit made meanwhile must not
  // be filed under the older fingerprint.
  const bool counted = !stored || reading.since;
  // A requested count that got no answer is not kept, so the next call asks again.
  if (fingerprint && counted && here.head == HeadKind::OnBranch &&
      repository_fingerprint(dir) == fingerprint) {
    nlohmann::ordered_json doc;
    doc["version"] = kKeptVersion;
    doc["fingerprint"] = *fingerprint;
    doc["stored"] = optional_text(stored);
    doc["project"] = reading.stamp.project;
    doc["branch"] = optional_text(reading.stamp.branch);
    doc["head_sha"] = optional_text(reading.stamp.head_sha);
    doc["head_subject"] = optional_text(reading.stamp.head_subject);
    doc["since"] = optional_count(reading.since);
    doc["unpulled"] = optional_count(reading.unpulled);
    (void)kivery::atomic_write_string(
        kept, doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
  }
  return reading;
}

}  // namespace common::git
