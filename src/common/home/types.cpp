/*
 * Turns perch records from JSON text into InfoJson and back, and answers which processes a record
 * or the caller belongs to. Reading tries a flat reader first; whatever that declines goes to the
 * full parser, which alone words the errors, so a field rule changed in one set of readers must be
 * changed in the other. One table maps states to text in both directions. Questions about a
 * recorded process rest on its id plus its start time or owner. The walk up to a Claude ancestor
 * can be remembered, through one process-wide static, while a ParentPidOnce lives.
 */
#include "common/home/types.h"

#include <array>
#include <nlohmann/json.hpp>
#include <set>

#include "common/core/hook_road.h"
#include "common/home/file_read.h"
#include "common/home/kivery.h"
#include "common/platform/private_fs.h"
#include "common/platform/process.h"
#include "common/text/flat_json.h"
#include "common/text/json_read.h"
#include "common/text/time.h"

namespace common::types {

namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// The ancestors looked at above the starting process.
constexpr int kMaxParentLinks = 10;

// Searched linearly in both directions, so each state and each text may stand here only once. A
// new kind needs its row and a larger count: to_text would otherwise write it as "listener", and
// it would read back as the wrong kind.
constexpr std::array<std::pair<PerchState, std::string_view>, 7> kStateTexts = {{
    {PerchState::Listener, "listener"},
    {PerchState::Capsule, "capsule"},
    {PerchState::Live, "live"},
    {PerchState::Psyche, "psyche"},
    {PerchState::Spine, "spine"},
    {PerchState::Touch, "touch"},
    {PerchState::Working, "working"},
}};

Status missing(const char* key) {
  return Status::failure(std::string("missing field `") + key + "`");
}

Status wrong_type(const char* key, const char* expected) {
  return Status::failure(std::string("invalid type for `") + key + "`: expected " + expected);
}

// A required text field.
Status read_text(const ordered_json& doc, const char* key, std::string& out) {
  const auto it = doc.find(key);
  if (it == doc.end()) return missing(key);
  // A null counts as present here, so it fails as a wrong type and not as a missing field.
  if (!it->is_string()) return wrong_type(key, "a string");
  out = it->get<std::string>();
  return Status::success();
}

// An optional text field: missing or null is absent.
Status read_optional_text(const ordered_json& doc, const char* key,
                          std::optional<std::string>& out) {
  const auto it = doc.find(key);
  // `out` is left as the caller made it, so it has to start empty for absence to show.
  if (it == doc.end() || it->is_null()) return Status::success();
  if (!it->is_string()) return wrong_type(key, "a string");
  out = it->get<std::string>();
  return Status::success();
}

// A JSON integer that fits an unsigned 32-bit number, else nothing.
std::optional<std::uint32_t> as_u32(const ordered_json& value) {
  // The JSON library stores a parsed non-negative integer as unsigned and a negative one as
  // signed, and is_number_integer is true for both, so the unsigned test comes first. 4294967295
  // passes; 4294967296, -1 and 7.0 all end at the nullopt below.
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    if (n <= UINT32_MAX) return static_cast<std::uint32_t>(n);
  } else if (value.is_number_integer()) {
    const auto n = value.get<std::int64_t>();
    if (n >= 0 && n <= UINT32_MAX) return static_cast<std::uint32_t>(n);
  }
  return std::nullopt;
}

// The number form is tried first, and any string is then taken as it is: "123" in quotes stays a
// text pid and is not turned into a number. Null, a negative number and a fraction match neither
// form.
Status read_pid(const ordered_json& doc, PidValue& out) {
  const auto it = doc.find("pid");
  if (it == doc.end()) return missing("pid");
  if (auto n = as_u32(*it)) {
    out = PidValue::number(*n);
  } else if (it->is_string()) {
    out = PidValue::text(it->get<std::string>());
  } else {
    return Status::failure(
        "invalid value for `pid`: matched neither form of PidValue (an unsigned 32-bit "
        "integer or a string)");
  }
  return Status::success();
}

// The text must match a table entry exactly, case included, so "Live" is refused while "live"
// passes. An unknown state fails the whole record instead of falling back to a default kind.
Status read_state(const ordered_json& doc, PerchState& out) {
  const auto it = doc.find("state");
  if (it == doc.end()) return missing("state");
  if (!it->is_string()) return wrong_type("state", "a string");
  const auto text = it->get<std::string>();
  const auto state = perch_state_from_text(text);
  if (!state) return Status::failure("unknown variant `" + text + "` for `state`");
  out = *state;
  return Status::success();
}

// Absent and null both mean that no parent was recorded; an integer out of range is an error and
// is not treated as absence.
Status read_parent_pid(const ordered_json& doc, std::optional<std::uint32_t>& out) {
  const auto it = doc.find("parent_pid");
  if (it == doc.end() || it->is_null()) return Status::success();
  const auto n = as_u32(*it);
  if (!n) return wrong_type("parent_pid", "an integer from 0 to 4294967295");
  out = *n;
  return Status::success();
}

Status read_parent_start(const ordered_json& doc, std::optional<std::uint64_t>& out) {
  const auto it = doc.find("parent_start");
  if (it == doc.end() || it->is_null()) return Status::success();
  // Parsed non-negative integers are held as unsigned, so this one test refuses negatives,
  // fractions and strings while allowing the full 64-bit range.
  if (!it->is_number_unsigned()) return wrong_type("parent_start", "an unsigned integer");
  out = it->get<std::uint64_t>();
  return Status::success();
}

// Unlike the optional fields above, null is an error here; only a missing key means an empty
// history. Items are appended, so `out` must come in empty, and a bad item leaves the earlier ones
// in it. The caller drops the whole record in that case.
Status read_history(const ordered_json& doc, std::vector<std::string>& out) {
  const auto it = doc.find("project_history");
  if (it == doc.end()) return Status::success();
  if (!it->is_array()) return wrong_type("project_history", "an array of strings");
  for (const auto& item : *it) {
    if (!item.is_string()) return wrong_type("project_history", "an array of strings");
    out.push_back(item.get<std::string>());
  }
  return Status::success();
}

// The same rules as the readers above, for a record read by the flat reader:
// each answers false where its counterpart above would fail, and the caller
// then leaves the record to them for the error text.
using flat_json::Member;
using flat_json::Null;
using flat_json::Value;
using Members = std::vector<Member>;

// Takes the null pointer of a failed lookup, so callers can pass the result of find straight in.
// The pointer returned leads into the members, so the text must be copied before they go away.
KIV_HOOK_ROAD const std::string_view* text_of(const Value* value) {
  return value ? std::get_if<std::string_view>(value) : nullptr;
}

KIV_HOOK_ROAD std::optional<std::uint32_t> u32_of(const Value* value) {
  const auto* n = value ? std::get_if<std::uint64_t>(value) : nullptr;
  if (n && *n <= UINT32_MAX) return static_cast<std::uint32_t>(*n);
  return std::nullopt;
}

// Missing and null are one case for the optional fields; plain_history does not use this, because
// null is refused there.
KIV_HOOK_ROAD bool absent(const Value* value) {
  return !value || std::holds_alternative<Null>(*value);
}

KIV_HOOK_ROAD bool plain_text(const Members& members, const char* key, std::string& out) {
  const auto* text = text_of(flat_json::find(members, key));
  if (!text) return false;
  out = *text;
  return true;
}

KIV_HOOK_ROAD bool plain_optional_text(const Members& members, const char* key,
                                       std::optional<std::string>& out) {
  const Value* value = flat_json::find(members, key);
  if (absent(value)) return true;
  const auto* text = text_of(value);
  if (!text) return false;
  out = std::string(*text);
  return true;
}

// Keeps the order of read_pid, number before text. A number above 4294967295 is neither, so it
// answers false and the full parser words the error.
KIV_HOOK_ROAD bool plain_pid(const Members& members, PidValue& out) {
  const Value* value = flat_json::find(members, "pid");
  if (const auto n = u32_of(value)) {
    out = PidValue::number(*n);
  } else if (const auto* text = text_of(value)) {
    out = PidValue::text(std::string(*text));
  } else {
    return false;
  }
  return true;
}

KIV_HOOK_ROAD bool plain_state(const Members& members, PerchState& out) {
  const auto* text = text_of(flat_json::find(members, "state"));
  const auto state = text ? perch_state_from_text(*text) : std::nullopt;
  if (!state) return false;
  out = *state;
  return true;
}

KIV_HOOK_ROAD bool plain_parent_pid(const Members& members, std::optional<std::uint32_t>& out) {
  const Value* value = flat_json::find(members, "parent_pid");
  if (absent(value)) return true;
  // A value that is present but no 32-bit number empties `out` and answers false, so it cannot
  // pass for an absent parent.
  out = u32_of(value);
  return out.has_value();
}

KIV_HOOK_ROAD bool plain_parent_start(const Members& members, std::optional<std::uint64_t>& out) {
  const Value* value = flat_json::find(members, "parent_start");
  if (absent(value)) return true;
  const auto* n = std::get_if<std::uint64_t>(value);
  if (!n) return false;
  out = *n;
  return true;
}

// Tests only for a missing key, so a null falls through to the array test and is declined, as in
// read_history.
KIV_HOOK_ROAD bool plain_history(const Members& members, std::vector<std::string>& out) {
  const Value* value = flat_json::find(members, "project_history");
  if (!value) return true;
  const auto* items = std::get_if<std::vector<std::string_view>>(value);
  if (!items) return false;
  out.assign(items->begin(), items->end());
  return true;
}

// The record when its text is of the plain shape and every field passes;
// else nothing, and the full parser decides.
KIV_HOOK_ROAD std::optional<InfoJson> read_plain_record(std::string_view text) {
  const auto members = flat_json::read_object(text);
  if (!members) return std::nullopt;
  InfoJson info;
  // The chain stops at the first field that fails. The half-filled record is then dropped, so
  // nothing from this attempt leaks into the full parse.
  const bool ok =
      plain_text(*members, "kiv_id", info.kiv_id) &&
      plain_text(*members, "started", info.started) && plain_text(*members, "mode", info.mode) &&
      plain_pid(*members, info.pid) && plain_text(*members, "session_id", info.session_id) &&
      plain_state(*members, info.state) && plain_parent_pid(*members, info.parent_pid) &&
      plain_parent_start(*members, info.parent_start) &&
      plain_optional_text(*members, "parent_id", info.parent_id) &&
      plain_optional_text(*members, "agent_id", info.agent_id) &&
      plain_optional_text(*members, "cwd", info.cwd) &&
      plain_history(*members, info.project_history);
  if (!ok) return std::nullopt;
  return info;
}

// Only ASCII letters matter for "claude": no other character lower-cases to
// one of its letters, so an ASCII fold answers as a full Unicode one would.
KIV_HOOK_ROAD bool names_claude(const std::string& name) {
  std::string lower = name;
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower.find("claude") != std::string::npos;
}

}  // namespace

// A text pid gives nothing, even when its text is all digits.
std::optional<std::uint32_t> PidValue::as_number() const {
  if (const auto* n = std::get_if<std::uint32_t>(&value_)) return *n;
  return std::nullopt;
}

std::optional<std::string> PidValue::as_text() const {
  if (const auto* t = std::get_if<std::string>(&value_)) return *t;
  return std::nullopt;
}

std::string_view to_text(PerchState state) {
  for (const auto& [s, text] : kStateTexts) {
    if (s == state) return text;
  }
  return "listener";  // unreachable: every kind is in the table
}

KIV_HOOK_ROAD std::optional<PerchState> perch_state_from_text(std::string_view text) {
  for (const auto& [s, t] : kStateTexts) {
    if (t == text) return s;
  }
  return std::nullopt;
}

// The default joins "a " to the state's text, as in "a listener perch". A kind whose text starts
// with a vowel, or that needs other wording, has to get its own case.
std::string describe_perch_kind(PerchState state) {
  switch (state) {
    case PerchState::Spine:
      return "a Spine's perch";
    case PerchState::Touch:
      return "the perch of a Spine's Touch";
    case PerchState::Psyche:
      return "a psyche's perch";
    default:
      return "a " + std::string(to_text(state)) + " perch";
  }
}

KIV_HOOK_ROAD bool is_background_perch(PerchState state) {
  return state == PerchState::Psyche || state == PerchState::Spine || state == PerchState::Touch;
}

// Answers the same whichever way round the two are given. Live and Working are not "other" to each
// other, since neither is a background kind; Live and Psyche are, and so are Psyche and Spine;
// Psyche and Psyche are not.
bool is_other_kind(PerchState held, PerchState taker) {
  return held != taker && (is_background_perch(held) || is_background_perch(taker));
}

// Stamps `started` with the present time. The parent's start is not taken here: a caller that
// wants recorded_parent_runs to compare starts must set `parent_start` itself, for instance from
// start_of_parent, or only the owner is checked.
InfoJson InfoJson::create(std::string kiv_id, std::string mode, std::uint32_t pid,
                          std::string session_id, PerchState state,
                          std::optional<std::uint32_t> parent_pid, std::optional<std::string> cwd) {
  InfoJson info;
  info.kiv_id = std::move(kiv_id);
  info.started = time::format_timestamp();
  info.mode = std::move(mode);
  info.pid = PidValue::number(pid);
  info.session_id = std::move(session_id);
  info.state = state;
  info.parent_pid = parent_pid;
  info.cwd = std::move(cwd);
  return info;
}

// A refusal by the flat reader is not yet an error. A record with the state "flying" is declined
// there, parsed again in full, and only then fails with "unknown variant `flying` for `state`".
KIV_HOOK_ROAD Result<InfoJson> parse_info_json(std::string_view text) {
  // Hooks read a record on every run, nearly always one of the plain shape
  // that to_json_text writes; the flat reader spares them the full parser.
  if (auto info = read_plain_record(text)) return std::move(*info);
  return detail::parse_info_json_full(text);
}

Result<InfoJson> detail::parse_info_json_full(std::string_view text) {
  const auto doc = json_read::parse_strict(text);
  if (!doc) {
    // The second, lenient parse runs only after a failure and only to choose the message: text
    // that it accepts but the strict parse refused is reported as a repeated key.
    return Result<InfoJson>::failure(json_read::parse_lenient(text)
                                         ? "perch record names a key twice"
                                         : "perch record is not valid JSON");
  }
  if (!doc->is_object()) return Result<InfoJson>::failure("perch record is not a JSON object");

  InfoJson info;
  // The braced list runs every reader, left to right, before the loop looks at any result. A
  // record with several bad fields therefore reports the first in this order, and the readers must
  // not depend on one another's success.
  for (Status s :
       {read_text(*doc, "kiv_id", info.kiv_id), read_text(*doc, "started", info.started),
        read_text(*doc, "mode", info.mode), read_pid(*doc, info.pid),
        read_text(*doc, "session_id", info.session_id), read_state(*doc, info.state),
        read_parent_pid(*doc, info.parent_pid), read_parent_start(*doc, info.parent_start),
        read_optional_text(*doc, "parent_id", info.parent_id),
        read_optional_text(*doc, "agent_id", info.agent_id),
        read_optional_text(*doc, "cwd", info.cwd), read_history(*doc, info.project_history)}) {
    if (!s.ok()) return Result<InfoJson>::failure(s.error());
  }
  return info;
}

// Keys come out in the order they are set here. Absent optional fields and an empty history are
// left out and not written as null; the readers take a missing key as absent, so the record reads
// back the same.
std::string to_json_text(const InfoJson& info) {
  ordered_json doc = ordered_json::object();
  doc["kiv_id"] = info.kiv_id;
  doc["started"] = info.started;
  doc["mode"] = info.mode;
  if (auto n = info.pid.as_number()) {
    doc["pid"] = *n;
  } else {
    // A pid holds either a number or a text, so the text is there whenever the number is not.
    doc["pid"] = *info.pid.as_text();
  }
  doc["session_id"] = info.session_id;
  doc["state"] = std::string(to_text(info.state));
  if (info.parent_pid) doc["parent_pid"] = *info.parent_pid;
  if (info.parent_start) doc["parent_start"] = *info.parent_start;
  if (info.parent_id) doc["parent_id"] = *info.parent_id;
  if (info.agent_id) doc["agent_id"] = *info.agent_id;
  if (info.cwd) doc["cwd"] = *info.cwd;
  if (!info.project_history.empty()) doc["project_history"] = info.project_history;
  // An indent of -1 gives one line without spaces. With the replace handler, invalid UTF-8 in a
  // field such as `cwd` becomes the replacement character; the default handler would throw.
  return doc.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

// A file that cannot be read and a record that does not parse give the same empty answer, and the
// error text is dropped. Callers that need the reason must call parse_info_json themselves.
KIV_HOOK_ROAD std::optional<InfoJson> read_info_in(const fs::path& perch_dir) {
  const auto text = common::file_read::read_file(perch_dir / common::kivery::INFO_FILE_NAME);
  if (!text) return std::nullopt;
  auto info = parse_info_json(*text);
  if (!info.ok()) return std::nullopt;
  return std::move(info).value();
}

bool is_process_alive(std::uint32_t pid) { return process::is_alive(pid); }

// The start is worth recording only beside the pid it was read for, as the pair is what tells the
// parent from a later process with the same id.
std::optional<std::uint64_t> start_of_parent(std::optional<std::uint32_t> parent_pid) {
  if (!parent_pid) return std::nullopt;
  return process::start_time_of(*parent_pid);
}

// Guards against reused process ids. If a record holds pid 500 with start 9000 and a new process
// 500 has start 12000, the id is alive but the answer is false.
bool recorded_process_runs(std::uint32_t pid, std::optional<std::uint64_t> start) {
  if (!process::is_alive(pid)) return false;
  // A start that cannot be read now (another user's process, with /proc
  // hiding it) is no match: the recorded process is ours.
  if (start) return process::start_time_of(pid) == start;
  // Without a start (a record of an older build) the id may have passed to
  // any process since; one of another user is surely not the recorded one.
  return process::owner_of(pid) == private_fs::current_uid();
}

// A record without a `parent_pid` answers false, the same as one whose parent has ended.
bool recorded_parent_runs(const InfoJson& info) {
  return info.parent_pid && recorded_process_runs(*info.parent_pid, info.parent_start);
}

// An empty answer means either no readable record or a pid held as text, so it does not show that
// the perch is missing.
std::optional<std::uint32_t> get_pid_from_info(const fs::path& perch_dir) {
  const auto info = read_info_in(perch_dir);
  if (!info) return std::nullopt;
  return info->pid.as_number();
}

std::optional<std::uint32_t> get_parent_pid_from_info(const fs::path& perch_dir) {
  const auto info = read_info_in(perch_dir);
  if (!info) return std::nullopt;
  return info->parent_pid;
}

namespace {

// The first walk's answer while a ParentPidOnce lives, with the process it
// was walked for.
struct KeptParent {
  int scopes = 0;
  std::uint32_t walked_for = 0;
  // The outer optional says whether a walk was done, the inner one what it found. A walk that
  // found no parent is thus kept too and not repeated.
  std::optional<std::optional<std::uint32_t>> answer;
};

KeptParent& kept_parent() {
  static KeptParent kept;
  return kept;
}

}  // namespace

KIV_HOOK_ROAD ParentPidOnce::ParentPidOnce() { ++kept_parent().scopes; }

// Scopes may nest: only the end of the outermost one drops the answer, so the next scope walks
// afresh.
KIV_HOOK_ROAD ParentPidOnce::~ParentPidOnce() {
  KeptParent& kept = kept_parent();
  if (--kept.scopes == 0) kept.answer.reset();
}

KIV_HOOK_ROAD std::optional<std::uint32_t> get_parent_pid() {
  KeptParent& kept = kept_parent();
  const std::uint32_t self = process::current_pid();
  // A forked child inherits this static with its scope count and answer, but has another parent.
  // Comparing the process id makes the child walk for itself.
  if (kept.scopes > 0 && kept.answer && kept.walked_for == self) return *kept.answer;
  auto found = find_claude_ancestor(self);
  if (kept.scopes > 0) {
    kept.answer = found;
    kept.walked_for = self;
  }
  return found;
}

// Answers the nearest ancestor that names claude, else the direct parent of `start`, else nothing.
// With 300 under 200 under 100, where only 100 is claude, the first turn sets first_parent to 200
// and moves up, and the second returns 100. Were 100 not claude either, the answer would be 200,
// so a result is no proof that a Claude process was found.
KIV_HOOK_ROAD std::optional<std::uint32_t> find_claude_ancestor(std::uint32_t start) {
  // Hooks run this on every tool call, so it follows parent links one entry
  // at a time instead of reading the whole process table, and reads one
  // file per level: the entry that names a process also gives its parent.
  // The command line is read only when the kernel name does not say claude.
  std::optional<std::uint32_t> first_parent;
  std::set<std::uint32_t> visited;
  std::uint32_t current = start;
  std::optional<std::uint32_t> parent;
  if (start == process::current_pid()) {  // its own parent needs no read
    parent = process::current_parent_pid();
  } else if (const auto entry = process::entry_of(start)) {
    parent = entry->parent;
  }
  for (int link = 0; link < kMaxParentLinks; ++link) {
    // Ids can be reused while the walk goes on, so the links may form a loop; meeting an id a
    // second time ends it.
    if (!parent || !visited.insert(current).second) break;
    // Parent 0 means there is no process above, and it must not become first_parent.
    if (*parent == 0) break;
    if (!first_parent) first_parent = *parent;
    const auto entry = process::entry_of(*parent);
    // The command line is tried even when the entry could not be read, so such a parent can still
    // be recognised by it.
    if ((entry && names_claude(entry->comm)) || names_claude(process::argv0_of(*parent))) {
      return *parent;
    }
    current = *parent;
    // Without an entry the next link is unknown; clearing the parent ends the walk on the next
    // turn, where the old value would have been looked at again.
    parent.reset();
    if (entry) parent = entry->parent;
  }
  return first_parent;
}

}  // namespace common::types
