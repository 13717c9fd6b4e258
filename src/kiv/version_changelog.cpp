/*
 * Decides whether a prompt should carry a version-change notice, builds its text and hands it to
 * delivery. version_prompt drives the path: advance_sentinel compares the running version with the
 * recorded one, span_of measures the update from the changelog, and build_block_reason pours the
 * result into the templates. The state shared between processes is the sentinel file, so it is
 * read again under its lock and moved before anything is sent. run_version_remind takes the same
 * lock to move the sentinel to a chosen version. The changelog is optional: without it the same
 * path yields the degraded text.
 */
#include "kiv/version_changelog.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <initializer_list>
#include <iterator>
#include <nlohmann/json.hpp>
#include <system_error>
#include <variant>

#include "common/core/env.h"
#include "common/core/hook_road.h"
#include "common/core/version.h"
#include "common/home/file_read.h"
#include "common/home/kivery.h"
#include "common/ids/id_validate.h"
#include "common/platform/file_lock.h"
#include "common/text/flat_json.h"
#include "common/text/unicode.h"
#include "common/wrapper_shared/control_message.h"
#include "kiv/send.h"

namespace kiv::version_changelog {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view CHANGELOG_FILE_NAME = "CHANGELOG.md";
constexpr std::string_view BOM = "\xEF\xBB\xBF";
// Goes into the block as literal text with the variable name unexpanded, so the notice does not
// carry the plugin's real directory.
constexpr std::string_view READ_CHANGELOG_PATH = "$CLAUDE_PLUGIN_ROOT/CHANGELOG.md";
constexpr std::string_view UNREAD_CHANGELOG_PATH = "NOT_RESOLVED";

// Used when the step count is exactly 1. The wording with a count takes a third argument, so the
// choice of pattern and the argument list in build_block_reason must change together.
constexpr std::string_view PRE_QUESTION_ONE = "NUQ plugin updated v{} \u2192 v{}. Print changelog?";
constexpr std::string_view PRE_QUESTION_MANY =
    "NUQ plugin updated v{} \u2192 v{} ({} versions). Print changelog?";
// Starts with a blank because RESOLVED_INSTRUCTIONS places it directly after the closing quote of
// the pre-question line.
constexpr std::string_view DATES_SUFFIX = " (released {} \u2192 released {})";

constexpr std::string_view INTERNAL_FAULT =
    "[kiv] version-change body must not match INIT_SIGNOFF envelope shape (regression 30c0144)\n";

// The block; its children in this order: old, new, old_date, new_date,
// step_count, changelog_path, instructions.
constexpr std::string_view BLOCK_TEMPLATE =
    "<nuq-version-changelog>\n"
    "  <old>{}</old>\n"
    "  <new>{}</new>\n"
    "  <old_date>{}</old_date>\n"
    "  <new_date>{}</new_date>\n"
    "  <step_count>{}</step_count>\n"
    "  <changelog_path>{}</changelog_path>\n"
    "  <instructions>\n"
    "{}\n"
    "  </instructions>\n"
    "</nuq-version-changelog>";

// Arguments: the pre-question line, the dates suffix, old, new, old, new.
constexpr std::string_view RESOLVED_INSTRUCTIONS =
    "Render an AskUserQuestion to confirm whether the user wants to see the changelog for this NUQ "
    "plugin update.\n"
    "\n"
    "Before invoking AskUserQuestion, write one short pre-question line that names the version "
    "transition (and dates if both <old_date> and <new_date> are non-empty), e.g. \"{}\"{}.\n"
    "\n"
    "Then invoke AskUserQuestion with EXACTLY these three options (labels verbatim, do not "
    "paraphrase):\n"
    "\n"
    "  1. \"Yes, full changelog\" \u2014 On selection: read $CLAUDE_PLUGIN_ROOT/CHANGELOG.md and "
    "print every H2 section where {} < version <= {}, verbatim markdown. Preserve the original H2 "
    "lines, bullet structure, and the user-facing H3 subsections (Added / Changed / Fixed / "
    "Removed / Deprecated / Security / Reverted). OMIT any \"### BTS\" subsection entirely \u2014 "
    "those are behind-the-scenes notes the user does not want to see. If a version has only a "
    "\"### BTS\" subsection with no user-facing content, render the H2 header and date alone with "
    "a single line \"(no user-facing changes this release)\". Render in the order they appear in "
    "the file (newest first). Do not summarize, do not paraphrase the bullets you do show.\n"
    "\n"
    "  2. \"Yes, highlights only\" \u2014 On selection: read $CLAUDE_PLUGIN_ROOT/CHANGELOG.md and "
    "synthesize 2-5 highlight bullets across the H2 sections where {} < version <= {}. Draw ONLY "
    "from the \"### Added\", \"### Changed\", \"### Fixed\", \"### Removed\", \"### Deprecated\", "
    "\"### Security\", and \"### Reverted\" subsections. Do NOT draw from \"### BTS\" subsections "
    "\u2014 those are behind-the-scenes notes and must never appear in highlights. Pick the most "
    "impactful user-facing items across the range. Append exactly this pointer at the end: \"See "
    "$CLAUDE_PLUGIN_ROOT/CHANGELOG.md for full detail.\"\n"
    "\n"
    "  3. \"Skip\" \u2014 On selection: take no action. Acknowledge briefly (\"OK, skipping.\") "
    "and continue with the user's prior intent.\n"
    "\n"
    "If the user provides freeform input via AskUserQuestion's \"Other\" option, treat all "
    "continuation phrases (later / not now / ignore / stop asking / no) as \"Skip\".\n"
    "\n"
    "When the question text mentions multiple versions (step_count > 1), the multi-version skip "
    "rendering applies: \"Yes, full changelog\" prints ALL interim H2 sections (not just the "
    "endpoints).\n"
    "\n"
    "After completing the user's choice, return control to whatever the user was working on before "
    "this prompt.";

// Arguments: old, new.
constexpr std::string_view DEGRADED_INSTRUCTIONS =
    "Render an AskUserQuestion to confirm whether the user wants to acknowledge the NUQ plugin "
    "update.\n"
    "\n"
    "The detailed changelog is NOT available right now \u2014 $CLAUDE_PLUGIN_ROOT/CHANGELOG.md was "
    "not readable at hook time. Do NOT attempt to read the file; you have only the metadata in the "
    "block payload.\n"
    "\n"
    "Before invoking AskUserQuestion, write one short pre-question line such as: \"NUQ plugin "
    "updated v{} \u2192 v{}. Detailed changelog not available right now.\"\n"
    "\n"
    "Then invoke AskUserQuestion with EXACTLY these three options (labels verbatim, do not "
    "paraphrase):\n"
    "\n"
    "  1. \"Yes, full changelog\" \u2014 On selection: respond briefly that the changelog file is "
    "not available right now. Suggest the user check the repository's CHANGELOG.md directly (e.g., "
    "on GitHub). Do NOT attempt to fetch $CLAUDE_PLUGIN_ROOT/CHANGELOG.md.\n"
    "\n"
    "  2. \"Yes, highlights only\" \u2014 On selection: respond briefly that the changelog file is "
    "not available right now and you cannot summarize. Suggest the user check the repository's "
    "CHANGELOG.md directly. Do NOT attempt to fetch $CLAUDE_PLUGIN_ROOT/CHANGELOG.md.\n"
    "\n"
    "  3. \"Skip\" \u2014 On selection: take no action. Acknowledge briefly (\"OK, skipping.\") "
    "and continue with the user's prior intent.\n"
    "\n"
    "If the user provides freeform input via AskUserQuestion's \"Other\" option, treat all "
    "continuation phrases (later / not now / ignore / stop asking / no) as \"Skip\".\n"
    "\n"
    "After completing the user's choice, return control to whatever the user was working on before "
    "this prompt.";

// Every "{}" of `pattern`, in order, replaced by the next argument; the
// arguments themselves are never scanned, so a "{}" inside one stays.
std::string fill(std::string_view pattern, std::initializer_list<std::string_view> args) {
  // Copies the text before each placeholder, then one argument, and goes on after the two
  // characters of "{}". For example "v{} to v{}" with 1.2.0 and 1.3.0 gives "v1.2.0 to v1.3.0".
  // The extra 64 bytes are a first guess for the arguments; longer ones just make the string grow.
  std::string out;
  out.reserve(pattern.size() + 64);
  auto arg = args.begin();
  std::size_t pos = 0;
  for (std::size_t at; (at = pattern.find("{}", pos)) != std::string_view::npos; pos = at + 2) {
    out.append(pattern.substr(pos, at - pos));
    // A placeholder with no argument left becomes nothing, and surplus arguments are dropped
    // without notice, so a template edited without its call still yields text, but with gaps or
    // shifted values.
    if (arg != args.end()) out.append(*arg++);
  }
  out.append(pattern.substr(pos));
  return out;
}

// A plain range test, so neither the locale nor a negative char value matters, as they would with
// std::isdigit.
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Removes one mark at most. parse_changelog applies it to the whole text and parse_h2 to its line,
// so parse_h2 also works on a line that was not cut from a cleaned text.
std::string_view without_bom(std::string_view text) {
  return text.starts_with(BOM) ? text.substr(BOM.size()) : text;
}

// Length of the white-space character (Unicode's White_Space set) that ends
// `text`, or 0.
std::string_view trim_end(std::string_view text) {
  return common::unicode::trim_white_space_end(text);
}

bool is_heading_date(std::string_view date) {
  // The fixed length comes first, so 2024-1-02 fails here, and so does a date with more text after
  // it. The loop then wants "-" at indexes 4 and 7 and digits elsewhere; 2024-13-99 passes.
  if (date.size() != 10) return false;
  for (std::size_t i = 0; i < date.size(); ++i) {
    const bool ok = (i == 4 || i == 7) ? date[i] == '-' : is_ascii_digit(date[i]);
    if (!ok) return false;
  }
  return true;
}

// The lines of `text` split at "\n", a "\r" before the "\n" dropped with it;
// a final "\n" makes no empty last line.
std::vector<std::string_view> split_lines(std::string_view text) {
  // The views point into the caller's text, which must outlive them. "a\r\n\nb" gives "a", "" and
  // "b": blank lines are kept so that indexes match line numbers, and an empty text gives no
  // lines.
  std::vector<std::string_view> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) {
      // The last line has no line end, so a "\r" at its end stays; parse_h2 trims it when the line
      // is a heading.
      lines.push_back(text.substr(pos));
      break;
    }
    std::string_view line = text.substr(pos, nl - pos);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    pos = nl + 1;
  }
  return lines;
}

std::optional<std::string> date_of(const std::vector<ChangelogEntry>& entries,
                                   VersionTriple version) {
  // The first match wins, so when a version has two headings the date comes from the one nearer
  // the top of the file.
  const auto it = std::find_if(entries.begin(), entries.end(),
                               [&](const ChangelogEntry& e) { return e.version == version; });
  if (it == entries.end()) return std::nullopt;
  return it->date;
}

// The sentinel's lock, held for the lifetime of the result; waits as long
// as the process waits for locks (see file_lock.h).
common::Result<common::file_lock::FileLock> lock_sentinel() {
  // The lock lies on a sibling and not on the sentinel itself, because each write replaces the
  // sentinel by a rename and a lock on the old file would no longer guard the new one.
  return common::file_lock::FileLock::acquire(sentinel_lock_path());
}

// One announcement decided under the sentinel's lock.
struct Announcement {
  std::string old_version;
  std::string new_version;
  Span span;
};

// Reads and moves the sentinel; what to announce, if anything.
std::optional<Announcement> advance_sentinel() {
  // Taken once, so the quick check, the check under the lock, the recorded value and the announced
  // value are all the same text.
  const std::string new_version = current_version();
  // Every prompt of every session comes here, and nearly always the machine
  // has seen this version already: settle that without the lock.
  if (read_sentinel() == new_version) return std::nullopt;
  // Without the lock another hook may be announcing the same change: this
  // one does nothing, and the next prompt looks again.
  const auto lock = lock_sentinel();
  // lock stays in scope to the end of the function, so everything below, from the second read to
  // the write, happens while it is held.
  if (!lock.ok()) {
    const std::string line =
        "[kiv] version notice: " + lock.error() + "; left for the next prompt\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    return std::nullopt;
  }
  // Read again because another hook may have moved the sentinel between the quick check and
  // getting the lock. The earlier answer would announce the same change twice.
  const auto old_version = read_sentinel();
  if (!old_version) {
    // First run on the machine, or a damaged sentinel: record, announce
    // nothing. A running version that is no version text is not written.
    (void)write_sentinel(new_version);
    return std::nullopt;
  }
  // Two hooks that both saw 1.2.0 while 1.3.0 runs reach this one after the other: the first
  // records 1.3.0, the second finds it here and stops.
  if (*old_version == new_version) return std::nullopt;
  // read_sentinel has already checked the old text, so this mainly stops an override that is no
  // version text. The sentinel keeps its value then. The order of the two versions is not tested:
  // going from 1.4.0 back to 1.3.0 is announced too.
  if (!is_plain_semver(*old_version) || !is_plain_semver(new_version)) return std::nullopt;

  // The changelog is read only once a change is certain, which spares ordinary prompts the file.
  // This runs under the lock, so the size limit on the changelog also bounds how long other hooks
  // wait here.
  Span span = span_of(*old_version, new_version, read_changelog());
  // Recorded before delivery: a lost delivery is never repeated, and a hook
  // that runs straight after finds the change already announced.
  if (!write_sentinel(new_version).ok()) return std::nullopt;
  return Announcement{*old_version, new_version, std::move(span)};
}

}  // namespace

KIV_HOOK_ROAD std::string current_version() {
  if (auto v = common::env::get_non_empty(OVERRIDE_ENV)) return *v;
  return std::string(common::version::PACKAGE_VERSION);
}

fs::path sentinel_path() { return common::kivery::last_seen_version_file(); }

// The suffix is appended to the full name; replace_extension would drop ".json" and name another
// file.
fs::path sentinel_lock_path() { return fs::path(sentinel_path().native() + ".lock"); }

// Takes no lock. A reader sees either the old or the new file whole, since writers rename a
// finished one into place, but the answer may be outdated at once unless the caller holds the
// lock.
KIV_HOOK_ROAD std::optional<std::string> read_sentinel() {
  const auto text = common::file_read::read_utf8_file(sentinel_path());
  if (!text) return std::nullopt;
  std::string version;
  // Every prompt reads the sentinel, nearly always as write_sentinel left
  // it: the flat reader spares the prompt the full parser's code. Any other
  // shape goes to the full parser, which decides.
  if (const auto members = common::flat_json::read_object(*text)) {
    const auto* value = common::flat_json::find(*members, "version");
    const auto* plain = value ? std::get_if<std::string_view>(value) : nullptr;
    // The flat reader understood the object, so a "version" that is absent or not a string is
    // final here and the full parser is not asked.
    if (plain == nullptr) return std::nullopt;
    version = *plain;
  } else {
    // With exceptions switched off, malformed text comes back as a discarded value instead of a
    // throw out of the hook.
    const auto doc = nlohmann::json::parse(*text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
    const auto it = doc.find("version");
    if (it == doc.end() || !it->is_string()) return std::nullopt;
    version = it->get<std::string>();
  }
  // Both readers end at this check, so a caller gets a well-formed version or nothing. A sentinel
  // holding other text therefore counts as a first run in advance_sentinel and is overwritten.
  if (!is_plain_semver(version)) return std::nullopt;
  return version;
}

// Takes no lock itself; advance_sentinel and run_version_remind hold it around the call. Calling
// it without the lock could undo a move another hook has just made.
common::Status write_sentinel(std::string_view version) {
  if (!is_plain_semver(version)) {
    return common::Status::failure("not a version text: " + std::string(version));
  }
  // The outer braces of the pattern are no placeholder, because fill looks for "{" directly
  // followed by "}". Version 1.2.3 gives {"version":"1.2.3"}, a shape the flat reader is meant
  // for.
  return common::kivery::atomic_write_string(sentinel_path(),
                                             fill(R"({"version":"{}"})", {version}));
}

std::optional<fs::path> changelog_path() {
  const auto root = common::env::get_non_empty(PLUGIN_ROOT_ENV);
  if (!root) return std::nullopt;
  fs::path path = fs::path(*root) / CHANGELOG_FILE_NAME;
  std::error_code ec;
  // The error code form reports a missing or unreachable path as false instead of throwing.
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  return path;
}

std::optional<std::string> read_changelog() {
  const auto path = changelog_path();
  if (!path) return std::nullopt;
  std::error_code ec;
  // Measured before reading so that a huge file is never loaded. On an error the size has no
  // meaning, hence ec is tested first; a file of exactly the limit is still read.
  const auto size = fs::file_size(*path, ec);
  if (ec || size > MAX_CHANGELOG_BYTES) return std::nullopt;
  auto text = common::file_read::read_utf8_file_through_links(*path);
  // It may have grown since it was measured.
  if (text && text->size() > MAX_CHANGELOG_BYTES) return std::nullopt;
  return text;
}

std::optional<Heading> parse_h2(std::string_view line) {
  constexpr std::string_view OPEN = "## [";
  constexpr std::string_view DASH = " - ";
  // Trailing white space must go before the date is checked, since is_heading_date wants exactly
  // ten characters up to the end of the line.
  line = trim_end(without_bom(line));
  if (!line.starts_with(OPEN)) return std::nullopt;
  line.remove_prefix(OPEN.size());
  // For "## [1.4.0] - 2024-05-06" the prefix is cut off, the text up to "]" is parsed as 1.4.0,
  // then " - " is cut off and the rest must be the date. Each failed step rejects the whole line,
  // so a heading without a date is no entry.
  const std::size_t close = line.find(']');
  if (close == std::string_view::npos) return std::nullopt;
  const auto version = common::version::parse_version(line.substr(0, close));
  if (!version) return std::nullopt;
  line.remove_prefix(close + 1);
  if (!line.starts_with(DASH)) return std::nullopt;
  line.remove_prefix(DASH.size());
  if (!is_heading_date(line)) return std::nullopt;
  return Heading{*version, std::string(line)};
}

std::vector<ChangelogEntry> parse_changelog(std::string_view text) {
  const std::vector<std::string_view> lines = split_lines(without_bom(text));
  std::vector<ChangelogEntry> entries;
  // Runs parallel to entries: heading_at[e] is the 0-based line index of entries[e]. Push to both
  // or the bodies below are cut at the wrong lines.
  std::vector<std::size_t> heading_at;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (auto heading = parse_h2(lines[i])) {
      entries.push_back({heading->version, std::move(heading->date), {}, i + 1});
      heading_at.push_back(i);
    }
  }
  for (std::size_t e = 0; e < entries.size(); ++e) {
    // A body ends at the next accepted heading, so an H2 line that parse_h2 refused stays inside
    // the body of the section before it. Lines before the first accepted heading belong to no
    // entry.
    const std::size_t end = e + 1 < heading_at.size() ? heading_at[e + 1] : lines.size();
    std::string& body = entries[e].body;
    for (std::size_t i = heading_at[e] + 1; i < end; ++i) {
      // The separator goes before each line but the first, so a body has no added line end. A
      // heading followed directly by another gets an empty body.
      if (i > heading_at[e] + 1) body += '\n';
      body.append(lines[i]);
    }
  }
  return entries;
}

std::vector<ChangelogEntry> sections_between(const std::vector<ChangelogEntry>& entries,
                                             VersionTriple low, VersionTriple high) {
  std::vector<ChangelogEntry> selected;
  // The old version is left out and the new one included: from 1.2.0 to 1.4.0, a file listing
  // 1.4.0, 1.3.0 and 1.2.0 gives 1.3.0 and 1.4.0. When low is not below high nothing is selected.
  std::copy_if(entries.begin(), entries.end(), std::back_inserter(selected),
               [&](const ChangelogEntry& e) { return low < e.version && e.version <= high; });
  std::stable_sort(
      selected.begin(), selected.end(),
      [](const ChangelogEntry& a, const ChangelogEntry& b) { return a.version < b.version; });
  return selected;
}

Span span_of(std::string_view old_version, std::string_view new_version,
             const std::optional<std::string>& changelog) {
  // With a changelog the step count is the number of matching headings, so a version listed twice
  // counts twice. Without one it is estimated from the minor numbers, and the dates stay empty.
  Span span;
  std::uint64_t step = 1;
  const auto old_triple = common::version::parse_version(old_version);
  const auto new_triple = common::version::parse_version(new_version);
  if (changelog) {
    span.changelog_read = true;
    const auto entries = parse_changelog(*changelog);
    const VersionTriple low = old_triple.value_or(VersionTriple{});
    const VersionTriple high = new_triple.value_or(VersionTriple{});
    step = sections_between(entries, low, high).size();
    span.old_date = date_of(entries, low);
    span.new_date = date_of(entries, high);
  } else if (old_triple && new_triple && *new_triple > *old_triple &&
             new_triple->major == old_triple->major) {
    // The guards rule out wrapping: with equal majors and a newer version the new minor is not the
    // smaller one. 1.2.5 to 1.5.0 gives 3, while 1.9.0 to 2.0.0 skips this and keeps 1.
    step = new_triple->minor - old_triple->minor;
  }
  // Lifts a zero to 1: a patch update such as 1.2.0 to 1.2.4 without a changelog, a downgrade, or
  // a changelog that lacks the new versions.
  span.step_count = std::max<std::uint64_t>(step, 1);
  return span;
}

std::string build_block_reason(std::string_view old_version, std::string_view new_version,
                               const std::optional<std::string>& old_date,
                               const std::optional<std::string>& new_date, std::uint64_t step_count,
                               bool changelog_read) {
  // An absent date becomes an empty element in the block, which the instructions refer to as a
  // date that is not "non-empty".
  const std::string old_date_text = old_date.value_or("");
  const std::string new_date_text = new_date.value_or("");
  const std::string steps = std::to_string(step_count);
  std::string instructions;
  if (changelog_read) {
    // Versions 1.2.0 and 1.4.0 with 2 steps give "NUQ plugin updated v1.2.0 → v1.4.0 (2 versions).
    // Print changelog?"; with 1 step the bracketed count is left out.
    const std::string pre_question =
        step_count == 1 ? fill(PRE_QUESTION_ONE, {old_version, new_version})
                        : fill(PRE_QUESTION_MANY, {old_version, new_version, steps});
    // Both dates or none: with one missing the suffix would read "released" with nothing after it.
    const std::string dates = !old_date_text.empty() && !new_date_text.empty()
                                  ? fill(DATES_SUFFIX, {old_date_text, new_date_text})
                                  : std::string();
    // The version pair is passed twice because the range "old < version <= new" stands in both the
    // full and the highlights option. It is the same range sections_between uses for the count.
    instructions = fill(RESOLVED_INSTRUCTIONS,
                        {pre_question, dates, old_version, new_version, old_version, new_version});
  } else {
    instructions = fill(DEGRADED_INSTRUCTIONS, {old_version, new_version});
  }
  // The path element and the instructions both hang on changelog_read, so the block does not name
  // a readable file while telling the agent to leave it alone.
  return fill(BLOCK_TEMPLATE,
              {old_version, new_version, old_date_text, new_date_text, steps,
               changelog_read ? READ_CHANGELOG_PATH : UNREAD_CHANGELOG_PATH, instructions});
}

KIV_HOOK_ROAD bool version_prompt(std::string_view agent_id) {
  // The id becomes a perch path and a registry key; a bad one is not worth
  // spending the announcement on.
  if (!common::id_validate::validate_agent_id(agent_id).ok()) return true;
  // From here on the change is spent: when an announcement comes back the sentinel already holds
  // the new version, whatever happens to the block below.
  const auto announcement = advance_sentinel();
  if (!announcement) return true;
  const Span& span = announcement->span;
  const std::string block =
      build_block_reason(announcement->old_version, announcement->new_version, span.old_date,
                         span.new_date, span.step_count, span.changelog_read);
  // A body a psyche wrapper would take for a signoff would end the psyche.
  // Only digits, "." and "-" go into the fixed texts, so this cannot happen
  // unless the texts themselves change.
  if (common::control_message::is_init_signoff_envelope(block)) {
    // data() is usable as a C string because the view covers a whole literal, which ends in a zero
    // byte.
    std::fputs(INTERNAL_FAULT.data(), stderr);
    return true;
  }
  // A failed delivery is not repeated: the sentinel has moved already.
  (void)send::deliver_body(agent_id, NOTICE_SENDER, block);
  return false;
}

int run_version_remind(std::string_view old_version) {
  if (!is_plain_semver(old_version)) {
    std::fputs("error: <old version> must match X.Y.Z semver\n", stderr);
    return 1;
  }
  // Held until the function returns, so the write cannot fall between a hook's second read of the
  // sentinel and its own write, where it would be overwritten.
  const auto lock = lock_sentinel();
  if (!lock.ok()) {
    std::fprintf(stderr, "error: %s\n", lock.error().c_str());
    return 1;
  }
  // After setting 1.2.0 while 1.4.0 runs, the next prompt finds the two different and announces
  // 1.2.0 to 1.4.0. Setting the running version itself announces nothing.
  const auto written = write_sentinel(old_version);
  if (!written.ok()) {
    std::fprintf(stderr, "error: write sentinel: %s\n", written.error().c_str());
    return 1;
  }
  return 0;
}

int run_version_remind_command(const cli::Commands::VersionRemind& args) {
  return run_version_remind(args.old);
}

}  // namespace kiv::version_changelog
