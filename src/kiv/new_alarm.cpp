/*
 * Turns command-line arguments into one stored alarm. The work runs in a fixed order: the id is
 * checked, the body resolved, the body tested for shell rewriting, the time spec parsed, and only
 * then is the alarm file's path built and the entry added. Each stage returns early on failure, so
 * nothing is stored unless all the earlier ones passed. The helpers keep no shared state; text
 * passes between them as strings or as views into the caller's buffer.
 */
#include "kiv/new_alarm.h"

#include <fmt/core.h>

#include <array>
#include <cerrno>
#include <cstdint>

#include "common/home/kivery.h"
#include "common/ids/id_validate.h"
#include "common/platform/os_error.h"
#include "common/text/time.h"
#include "common/text/utf8.h"
#include "kiv/alarms.h"

namespace kiv::new_alarm {

namespace {

using common::Error;
using common::Result;

// resolve_body puts this prefix into its own error texts, while other failures get theirs from
// fail().
constexpr const char* kInvalid = "NEW-ALARM-INVALID: ";
constexpr const char* kStoreError = "NEW-ALARM-ERROR: ";
// The error text of a stream that is not UTF-8 text.
constexpr const char* kNotUtf8 = "stream did not contain valid UTF-8";

// The code point of the UTF-8 sequence of `len` bytes at `text[i]`.
char32_t decode(std::string_view text, std::size_t i, std::size_t len) {
  // Indexed by sequence length; the mask strips the length bits from the lead byte. For E2 80 83
  // the length is 3: E2 & 0F gives 2, then 80 makes it 0x80 and 83 makes it 0x2003, which is_white
  // accepts. Callers must rule out length 0 first.
  static constexpr std::array<unsigned char, 5> kLeadMask = {0, 0x7F, 0x1F, 0x0F, 0x07};
  char32_t cp = static_cast<unsigned char>(text[i]) & kLeadMask[len];
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (text[i + k] & 0x3F);
  return cp;
}

// The Unicode White_Space property.
bool is_white(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

// Length of the white-space character at `text[i]`, or 0 when there is none
// (bytes that are not UTF-8 count as text).
std::size_t white_at(std::string_view text, std::size_t i) {
  const std::size_t len = common::utf8::sequence_length(text, i);
  if (len == 0) return 0;
  return is_white(decode(text, i, len)) ? len : 0;
}

// The result is a view into `text`, so it must not outlive the string behind it.
std::string_view trim_start(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t len = white_at(text, i);
    if (len == 0) break;
    i += len;
  }
  return text.substr(i);
}

bool has_non_white(std::string_view text) { return !trim_start(text).empty(); }

// Empty words still get their separator: "a", "", "b" joins with two blanks between the letters.
std::string join_words(const std::vector<std::string>& words) {
  std::string joined;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) joined += ' ';
    joined += words[i];
  }
  return joined;
}

// Stops at the first other character from the end: "a\r\n\n" becomes "a", but "a\n " stays whole
// because a blank ends it.
void trim_end_newlines(std::string& text) {
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
}

// All of `f` as UTF-8 text, or the error's text.
Result<std::string> read_text(std::FILE* f) {
  std::string text;
  char buf[8192];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  if (std::ferror(f)) return Error{common::os_error::describe_errno(errno)};
  // Checked on the whole text, not per read, since a sequence may straddle two buffers.
  if (!common::utf8::is_valid(text)) return Error{kNotUtf8};
  return text;
}

Result<std::string> read_text_file(const std::string& path) {
  // Binary mode keeps Windows from translating line ends or stopping at a Ctrl-Z byte.
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return Error{common::os_error::describe_errno(errno)};
  auto text = read_text(f);
  // Any read error is already text by now, so closing cannot overwrite the errno it came from.
  std::fclose(f);
  return text;
}

// "C:/" and the like.
bool starts_with_drive_root(std::string_view t) {
  if (t.size() < 3) return false;
  const auto c = static_cast<unsigned char>(t[0]);
  const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  return letter && t[1] == ':' && t[2] == '/';
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

int fail(const char* prefix, const std::string& message) {
  fmt::print(stderr, "{}{}\n", prefix, message);
  return 1;
}

}  // namespace

Result<std::string> resolve_body(const std::vector<std::string>& words,
                                 const std::optional<std::string>& message_file, std::FILE* input) {
  std::string joined = join_words(words);
  // Words that are all white space count as no words and fall through to the next source.
  if (has_non_white(joined)) return joined;

  if (message_file) {
    auto text = read_text_file(*message_file);
    if (!text.ok()) {
      return Error{
          fmt::format("{}cannot read message file {}: {}", kInvalid, *message_file, text.error())};
    }
    trim_end_newlines(*text);
    // Only newlines were trimmed, so a file holding just blanks passes as a body.
    if (text->empty()) {
      return Error{fmt::format("{}message file {} is empty", kInvalid, *message_file)};
    }
    return std::move(*text);
  }

  auto text = read_text(input);
  if (!text.ok()) return Error{fmt::format("{}stdin read failed: {}", kInvalid, text.error())};
  trim_end_newlines(*text);
  if (text->empty()) {
    return Error{fmt::format(
        "{}no message body. Provide positional args, --message-file <path>, or pipe on stdin.",
        kInvalid)};
  }
  return std::move(*text);
}

bool is_msys_mangled(std::string_view text) {
  const std::string_view t = trim_start(text);
  if (starts_with_drive_root(t)) {
    // Drops the three bytes of the drive root. "D:/Tools/Claude" leaves "Tools/Claude", which
    // lowered contains "/claude" and so matches.
    const std::string_view rest = t.substr(3);
    if (rest.starts_with("Program Files/Git/")) return true;
    const std::string lowered = ascii_lower(rest);
    for (const char* marker : {"gsd-", "/nuq:", "/claude"}) {
      if (lowered.find(marker) != std::string::npos) return true;
    }
  }
  // Compared with case, unlike the markers above, and only at the start of the trimmed text.
  for (const char* root : {"/usr/", "/mingw64/", "/mingw32/", "/c/", "/d/"}) {
    if (t.starts_with(root)) return true;
  }
  return false;
}

int run_new_alarm(const std::string& self_id, const std::string& time_spec,
                  const std::optional<std::string>& message_file,
                  const std::vector<std::string>& message) {
  // The id names the alarm file: check it before anything else.
  if (auto check = common::id_validate::validate_agent_id(self_id); !check.ok()) {
    return fail(kInvalid, check.error());
  }
  auto body = resolve_body(message, message_file);
  // The empty prefix avoids printing the one resolve_body already added twice.
  if (!body.ok()) return fail("", body.error());
  // Only command-line words pass through the MSYS argument rewriting; a
  // message file and standard input are the ways around it, so what they
  // carry is taken as written.
  if (has_non_white(join_words(message)) && is_msys_mangled(*body)) {
    return fail(kInvalid,
                fmt::format("message looks like a path rewritten by the MSYS shell layer: '{}'. "
                            "Pass it with --message-file <path> or on stdin.",
                            *body));
  }
  // Parsed after the body, so a bad time spec is reported only once standard input, if used, has
  // been read.
  auto due = parse_time_spec(time_spec);
  if (!due.ok()) return fail(kInvalid, due.error());

  auto path = alarm_file_path(self_id);
  if (!path.ok()) return fail(kInvalid, path.error());
  if (auto st = add_alarm(*path, AlarmEntry{*due, *body}); !st.ok()) {
    return fail(kStoreError, st.error());
  }
  // The alarm is already stored here, so a failed print does not change the exit status.
  fmt::print("NEW-ALARM-OK: alarm for {} due at {} (epoch {})\n", self_id,
             common::time::format_rfc3339_local(*due), *due);
  std::fflush(stdout);
  return 0;
}

int run_new_alarm_command(const cli::Commands::NewAlarm& args) {
  std::optional<std::string> file;
  if (args.message_file) file = args.message_file->string();
  return run_new_alarm(args.self_id, args.time_spec, file, args.message);
}

}  // namespace kiv::new_alarm
