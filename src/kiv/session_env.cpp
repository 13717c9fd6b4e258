/*
 * Writes and reads back shell `export` lines. Writing goes from export_line, which refuses control
 * characters and quotes the value through escape_value, to append, which puts the finished text
 * into the file. Reading splits the text into lines and undoes the quoting. Both directions ask
 * is_escaped_char which characters carry a backslash, so a value survives the round trip. The
 * parsing and rewriting functions work on text in memory, and the caller does that file access.
 */
#include "kiv/session_env.h"

#include <vector>

#include "common/core/env.h"
#include "common/core/hook_road.h"
#include "common/platform/append_file.h"
#include "common/platform/process.h"
#include "common/text/utf8.h"

namespace kiv::session_env {

namespace {

// The "=" ends the name, so a line such as `export KIV_SESSION_ID=` does not match this prefix.
constexpr std::string_view kKivPrefix = "export KIV=";
constexpr std::string_view kLivePrefix = "export LIVE=";
constexpr std::string_view kKivQuoted = "export KIV=\"";
constexpr std::string_view kDeletedSuffix = " (deleted)";
constexpr std::string_view kLiveWord = " live";

bool is_escaped_char(char c) { return c == '\\' || c == '"' || c == '$' || c == '`'; }

// Lines as a text editor sees them: split at "\n", a "\r" before it
// dropped, and no empty line after a final "\n".
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // Only a "\r" that stood before a "\n" goes; text ending in a bare "\r" keeps it.
    if (line.ends_with('\r') && end != std::string_view::npos) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// The value of a quoted line after its opening quote: up to the first quote
// that no backslash escapes, with the escapes undone. Nothing without one.
std::optional<std::string> unquote(std::string_view rest) {
  std::string value;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const char c = rest[i];
    if (c == '"') return value;
    // A backslash before another character stays, as in a shell's double quotes: `a\b` is read as
    // `a\b`, while `a\$b` gives `a$b`.
    if (c == '\\' && i + 1 < rest.size() && is_escaped_char(rest[i + 1])) {
      value += rest[++i];
      continue;
    }
    value += c;
  }
  return std::nullopt;
}

}  // namespace

KIV_HOOK_ROAD std::optional<std::filesystem::path> env_file_path() {
  auto value = common::env::get_non_empty(ENV_FILE_VAR);
  if (!value) return std::nullopt;
  return std::filesystem::path(*value);
}

KIV_HOOK_ROAD std::optional<std::string> running_exe_text() {
  const auto exe = common::process::self_exe();
  if (!exe) return std::nullopt;
  std::string text = exe->native();
  if (text.ends_with(kDeletedSuffix)) text.resize(text.size() - kDeletedSuffix.size());
  // "\" is a file-name character here, not a separator: it stays as it is.
  if (text.empty() || !common::utf8::is_valid(text)) return std::nullopt;
  return text;
}

bool has_control_char(std::string_view text) {
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    // Without the unsigned cast, bytes from 0x80 up would be negative where char is signed, and
    // paths with non-ASCII letters would be refused.
    if (b < 0x20 || b == 0x7F) return true;
  }
  return false;
}

KIV_HOOK_ROAD std::string escape_value(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (const char c : value) {
    if (is_escaped_char(c)) out += '\\';
    out += c;
  }
  return out;
}

KIV_HOOK_ROAD std::optional<std::string> export_line(std::string_view name,
                                                     std::string_view value) {
  // The check covers the value alone; the name is written as given. For KIV and `/a$b` the line is
  // `export KIV="/a\$b"`.
  if (has_control_char(value)) return std::nullopt;
  return "export " + std::string(name) + "=\"" + escape_value(value) + "\"\n";
}

KIV_HOOK_ROAD std::optional<std::string> exe_lines(std::string_view exe) {
  auto kiv = export_line("KIV", exe);
  auto live = export_line("LIVE", std::string(exe) + std::string(kLiveWord));
  if (!kiv || !live) return std::nullopt;
  return *kiv + *live;
}

KIV_HOOK_ROAD common::Status append(const std::filesystem::path& file, std::string_view text) {
  return common::append_file::append_lines(file, text);
}

std::optional<std::string> parse_kiv_from_env_file(std::string_view text) {
  std::optional<std::string> found;
  for (const std::string_view line : split_lines(text)) {
    if (!line.starts_with(kKivQuoted)) continue;
    // A later line whose quote never closes leaves the earlier value in place, and text after the
    // closing quote is ignored.
    if (auto value = unquote(line.substr(kKivQuoted.size()))) found = std::move(value);
  }
  return found;
}

std::optional<std::string> rewrite_exe_lines(std::string_view text, std::string_view exe) {
  const auto kiv = export_line("KIV", exe);
  const auto live = export_line("LIVE", std::string(exe) + std::string(kLiveWord));
  if (!kiv || !live) return std::nullopt;
  std::string out;
  out.reserve(text.size() + 2 * exe.size());
  for (const std::string_view line : split_lines(text)) {
    // The whole line is replaced, quoted or not, and each duplicate too. Text without such a line
    // gains none.
    if (line.starts_with(kKivPrefix)) {
      out += *kiv;
    } else if (line.starts_with(kLivePrefix)) {
      out += *live;
    } else {
      out += line;
      out += '\n';
    }
  }
  return out;
}

}  // namespace kiv::session_env
