#include "live/pick_spec.h"

#include <algorithm>
#include <cstdio>
#include <initializer_list>
#include <system_error>
#include <unordered_set>
#include <utility>

#include "common/core/hook_road.h"
#include "common/home/kivery.h"
#include "common/home/perch.h"
#include "common/home/types.h"
#include "common/ids/id_validate.h"
#include "common/project/agent_ids.h"
#include "common/text/json_write.h"
#include "common/text/time.h"
#include "common/text/utf8.h"

namespace live::pick_spec {

namespace {

// The fixed texts. Each "{}" is filled in order by fill(); the "{1,64}" of the
// prompt-new addendum is part of the text.
constexpr std::string_view kHeader = "Agent";
constexpr std::string_view kQuestionPromptNew =
    "No agents in this repo's history yet. Pick a starter or type your own.";
constexpr std::string_view kQuestionAllLive =
    "All known agents in this repo are currently live. Fork one or type a fresh name in Other.";
constexpr std::string_view kQuestionPick = "Which agent to launch?";
constexpr std::string_view kAddendumPromptNew =
    "No agents in this repo's history yet. Pick a starter or type your own short single-word "
    "ID.\n\nFull starter pool:\n{}\n\n(Or type any other ID — must match [A-Za-z0-9_-]{1,64}.)";
constexpr std::string_view kAddendumPick =
    "All known agents in this repo:\n{}\n\n(Or type a different name as 'Other'.)";
constexpr std::string_view kAddendumLine = "- {} — {}";
constexpr std::string_view kAddendumMore = "- … and {} more, each less recently active";
constexpr std::string_view kForkLabel = "Fork {}";
constexpr std::string_view kLiveDescription = "live ({}, {})";
constexpr std::string_view kThisRepo = "this repo";
constexpr std::string_view kOtherRepo = "other repo";
constexpr std::string_view kStarterLabel = "{}-{}";
constexpr std::string_view kResolveError = "invalid id: {}";
constexpr std::string_view kUnknownRepo = "<unknown>";

// The picker offers at most this many options; the rest are in the body.
constexpr std::size_t kMaxOptions = 3;

// `text` with each "{}" replaced by the next of `values`, left to right; the
// values themselves are never searched for placeholders.
KIV_HOOK_ROAD std::string fill(std::string_view text,
                               std::initializer_list<std::string_view> values) {
  std::string out;
  auto value = values.begin();
  std::size_t pos = 0;
  while (true) {
    const std::size_t at = text.find("{}", pos);
    if (at == std::string_view::npos || value == values.end()) break;
    out.append(text.substr(pos, at - pos));
    out.append(*value++);
    pos = at + 2;
  }
  out.append(text.substr(pos));
  return out;
}

KIV_HOOK_ROAD std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) {
    if (!out.empty()) out.push_back('\n');
    out.append(line);
  }
  return out;
}

KIV_HOOK_ROAD PickSpec option(std::string_view label, std::string_view description) {
  PickSpec o = PickSpec::object();
  o["label"] = label;
  o["description"] = description;
  return o;
}

// `path` in canonical form, or as given when that fails (a directory that is
// gone, a path that never existed).
KIV_HOOK_ROAD fs::path canonicalize(const fs::path& path) {
  std::error_code ec;
  fs::path canon = fs::canonical(path, ec);
  return ec ? path : canon;
}

KIV_HOOK_ROAD fs::path canonical_current_dir() {
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  if (ec) return {};
  return canonicalize(cwd);
}

// The last component of a path as written, trailing separators and "."
// ignored; nothing when there is none, it is "..", or it is not valid UTF-8.
std::optional<std::string> last_name(const fs::path& path) {
  std::string last;
  for (const fs::path& part : path.relative_path()) {
    const std::string& s = part.native();
    if (s.empty() || s == ".") continue;
    last = s;
  }
  if (last.empty() || last == ".." || !common::utf8::is_valid(last)) return std::nullopt;
  return last;
}

std::int64_t now_secs() { return static_cast<std::int64_t>(common::kivery::now_epoch_secs()); }

// The first `count` of `agents` newest first (equal times by id, in byte
// order); the rest stay behind them in no order. Only the first few are
// ever shown, so a long list costs no full sort.
KIV_HOOK_ROAD void sort_newest_first(std::vector<KnownAgent>& agents, std::size_t count) {
  const auto middle = agents.begin() + static_cast<std::ptrdiff_t>(std::min(count, agents.size()));
  std::partial_sort(agents.begin(), middle, agents.end(),
                    [](const KnownAgent& a, const KnownAgent& b) {
                      if (a.last_active_epoch != b.last_active_epoch) {
                        return a.last_active_epoch > b.last_active_epoch;
                      }
                      return a.id < b.id;
                    });
}

// A short list of ids is looked up one by one (a missing perch costs one
// failed stat); a longer one against the kivery's names, listed once: the
// list comes with the project and may name any number of ids, and listing a
// kivery of many perches costs more than a few looks.
constexpr std::size_t kLookEachUpTo = 32;

// The names in the kivery. An id of the list without a perch directory is
// offline without a look of its own.
std::unordered_set<std::string> perch_names() {
  std::unordered_set<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(common::kivery::kivery_dir(), ec), end; !ec && it != end;
       it.increment(ec)) {
    names.insert(it->path().filename().native());
  }
  return names;
}

std::string starter_label(const std::optional<std::string>& prefix, std::string_view name) {
  return prefix ? fill(kStarterLabel, {*prefix, name}) : std::string(name);
}

}  // namespace

KIV_HOOK_ROAD PickSpec build_spec(const std::optional<std::string>& resolve) {
  return resolve ? build_resolve_spec(*resolve) : build_history_spec();
}

KIV_HOOK_ROAD PickSpec build_history_spec() {
  const auto history = common::agent_ids::read_project_ids();
  const std::int64_t now = now_secs();
  const fs::path dir = canonical_current_dir();

  std::optional<std::unordered_set<std::string>> perches;
  if (history.ids.size() > kLookEachUpTo) perches = perch_names();
  std::vector<KnownAgent> online;
  std::vector<KnownAgent> offline;
  for (const auto& entry : history.ids) {
    // An id from the project's file becomes a perch path below and a launch
    // offer to the user; one that is no agent id may be neither.
    if (!common::id_validate::validate_agent_id(entry.id).ok()) continue;
    KnownAgent agent{entry.id, common::agent_ids::iso_to_epoch(entry.last_active)};
    const bool is_online =
        (!perches || perches->contains(agent.id)) && common::kivery::is_perch_online(agent.id);
    (is_online ? online : offline).push_back(std::move(agent));
  }
  sort_newest_first(online, kMaxOptions);
  sort_newest_first(offline, MAX_LISTED_AGENTS);

  if (online.empty() && offline.empty()) return build_prompt_new_spec();
  if (offline.empty()) return build_all_live_spec(online, now, dir);
  if (offline.size() == 1) return build_auto_spec(offline.front().id);
  return build_pick_spec(offline, now);
}

KIV_HOOK_ROAD PickSpec build_prompt_new_spec() {
  const std::optional<std::string> prefix = current_repo_prefix();
  PickSpec options = PickSpec::array();
  std::vector<std::string> lines;
  for (const Starter& starter : STARTER_POOL) {
    const std::string label = starter_label(prefix, starter.name);
    if (options.size() < kMaxOptions) options.push_back(option(label, starter.description));
    lines.push_back(fill(kAddendumLine, {label, starter.description}));
  }
  PickSpec spec = PickSpec::object();
  spec["kind"] = "prompt-new";
  spec["header"] = kHeader;
  spec["question"] = kQuestionPromptNew;
  spec["options"] = std::move(options);
  spec["body_addendum"] = fill(kAddendumPromptNew, {join_lines(lines)});
  return spec;
}

PickSpec build_all_live_spec(const std::vector<KnownAgent>& online, std::int64_t now,
                             const fs::path& dir) {
  PickSpec options = PickSpec::array();
  for (std::size_t i = 0; i < online.size() && i < kMaxOptions; ++i) {
    const KnownAgent& agent = online[i];
    const std::string age = common::time::relative_time(agent.last_active_epoch, now);
    const std::string_view where = perch_cwd_matches(agent.id, dir) ? kThisRepo : kOtherRepo;
    options.push_back(option(fill(kForkLabel, {agent.id}), fill(kLiveDescription, {age, where})));
  }
  PickSpec spec = PickSpec::object();
  spec["kind"] = "all-live";
  spec["header"] = kHeader;
  spec["question"] = kQuestionAllLive;
  spec["options"] = std::move(options);
  return spec;
}

PickSpec build_auto_spec(std::string_view id) {
  PickSpec spec = PickSpec::object();
  spec["kind"] = "auto";
  spec["id"] = id;
  return spec;
}

PickSpec build_pick_spec(const std::vector<KnownAgent>& offline, std::int64_t now) {
  PickSpec options = PickSpec::array();
  std::vector<std::string> lines;
  for (const KnownAgent& agent : offline) {
    if (lines.size() == MAX_LISTED_AGENTS) {
      lines.push_back(fill(kAddendumMore, {std::to_string(offline.size() - MAX_LISTED_AGENTS)}));
      break;
    }
    const std::string age = common::time::relative_time(agent.last_active_epoch, now);
    if (options.size() < kMaxOptions) options.push_back(option(agent.id, age));
    lines.push_back(fill(kAddendumLine, {agent.id, age}));
  }
  PickSpec spec = PickSpec::object();
  spec["kind"] = "pick";
  spec["header"] = kHeader;
  spec["question"] = kQuestionPick;
  spec["options"] = std::move(options);
  spec["body_addendum"] = fill(kAddendumPick, {join_lines(lines)});
  return spec;
}

PickSpec build_resolve_spec(std::string_view name) {
  PickSpec spec = PickSpec::object();
  spec["kind"] = "resolve";
  spec["name"] = name;
  const auto check = common::id_validate::validate_agent_id(name);
  if (!check.ok()) {
    spec["error"] = fill(kResolveError, {check.error()});
    spec["in_this_repo_history"] = false;
    spec["live"] = false;
    spec["other_repos"] = PickSpec::array();
    return spec;
  }

  const auto history = common::agent_ids::read_project_ids();
  const bool in_history = std::any_of(history.ids.begin(), history.ids.end(),
                                      [&](const auto& entry) { return entry.id == name; });
  const fs::path dir = canonical_current_dir();

  bool live = false;
  std::vector<std::string> other_repos;
  const auto add_repo = [&](std::string repo) {
    if (std::find(other_repos.begin(), other_repos.end(), repo) == other_repos.end()) {
      other_repos.push_back(std::move(repo));
    }
  };
  for (const auto& perch : common::kivery::enumerate_perches()) {
    if (common::kivery::is_worker_perch(perch.name) || perch.info.kiv_id != name) continue;
    if (common::kivery::is_perch_online(perch.name)) live = true;
    if (const auto& cwd = perch.info.cwd) {
      if (canonicalize(fs::path(*cwd)) != dir) {
        if (auto repo = last_name(fs::path(*cwd))) add_repo(std::move(*repo));
      }
    } else if (!in_history) {
      // Without a recorded directory a perch of a name this project knows is
      // taken for this project's own.
      add_repo(std::string(kUnknownRepo));
    }
  }

  spec["in_this_repo_history"] = in_history;
  spec["live"] = live;
  spec["other_repos"] = other_repos;
  return spec;
}

KIV_HOOK_ROAD std::optional<std::string> current_repo_prefix() {
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  if (ec) return std::nullopt;
  const std::string name = cwd.filename().native();
  if (name.empty() || !common::utf8::is_valid(name)) return std::nullopt;
  return sanitize_repo_prefix(name);
}

KIV_HOOK_ROAD std::optional<std::string> sanitize_repo_prefix(std::string_view basename) {
  std::string prefix;
  for (const char c : basename) {
    if (prefix.size() == MAX_PREFIX_LEN) break;
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '_' || c == '-';
    if (keep) prefix.push_back(c);
  }
  if (prefix.empty()) return std::nullopt;
  return prefix;
}

bool perch_cwd_matches(std::string_view id, const fs::path& dir) {
  const auto info = common::types::read_info_in(common::kivery::perch_dir(id));
  // Records of older versions carry no directory; such a perch is not
  // claimed for another project.
  if (!info || !info->cwd) return true;
  return canonicalize(fs::path(*info->cwd)) == dir;
}

KIV_HOOK_ROAD std::string to_compact_json(const PickSpec& spec) {
  return common::json_write::dump_compact(spec);
}

int run_pick_spec(const cli::LiveCommands::PickSpec& args) {
  const std::string line = to_compact_json(build_spec(args.resolve)) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
}

}  // namespace live::pick_spec
