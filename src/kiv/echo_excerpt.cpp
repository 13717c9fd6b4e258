/*
 * Filters a JSON Lines transcript by time and kind and writes the newest matching lines to a
 * private file. A run can reserve a file name with create_excerpt_file, which extract_excerpt then
 * fills, asking keep_line about each line that is valid UTF-8. The result passes through
 * ExcerptSource::from, which sorts it into one of three outcomes; the log tag and the cursor
 * decision read only that. Nothing is shared between calls except the files themselves.
 */
#include "kiv/echo_excerpt.h"

#include <cerrno>
#include <deque>
#include <fstream>
#include <nlohmann/json.hpp>
#include <system_error>

#include "common/home/kivery.h"
#include "common/platform/os_error.h"
#include "common/platform/private_fs.h"
#include "common/project/agent_ids.h"
#include "common/text/utf8.h"

namespace kiv::echo_commune {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The pointer refers into `value`, so it is good only while that document lives. Null covers both
// a non-object and an absent name, which lets lookups be chained.
const json* member(const json& value, const char* name) {
  if (!value.is_object()) return nullptr;
  const auto it = value.find(name);
  return it == value.end() ? nullptr : &*it;
}

// An absent or non-string "type" becomes empty text, which matches neither kind in keep_line, so
// the line is dropped.
std::string string_or_empty(const json* value) {
  return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
}

// /message/content of a transcript line.
const json* content_of(const json& line) {
  const json* message = member(line, "message");
  return message == nullptr ? nullptr : member(*message, "content");
}

// Items that are not objects, or whose "type" is no string, are passed over and do not end the
// search.
bool has_item_of_type(const json& items, std::initializer_list<std::string_view> types) {
  for (const json& item : items) {
    const json* type = member(item, "type");
    if (type == nullptr || !type->is_string()) continue;
    const auto& text = type->get_ref<const std::string&>();
    for (std::string_view wanted : types) {
      if (text == wanted) return true;
    }
  }
  return false;
}

}  // namespace

bool keep_line(std::string_view line, std::int64_t last_epoch) {
  json value;
  try {
    // With exceptions turned off, a syntax error comes back as a discarded value, tested below.
    value = json::parse(line, nullptr, false);
  } catch (const json::exception&) {
    return false;
  }
  if (value.is_discarded()) return false;
  const json* stamp = member(value, "timestamp");
  if (stamp == nullptr || !stamp->is_string()) return false;
  const auto epoch = common::agent_ids::parse_rfc3339(stamp->get_ref<const std::string&>());
  // The cursor's own second is excluded: with cursor 100, a line stamped 100.9 counts as 100 and
  // is dropped, while 101.0 is kept.
  if (!epoch || *epoch <= last_epoch) return false;

  const std::string type = string_or_empty(member(value, "type"));
  const json* content = content_of(value);
  if (type == "user") {
    if (content == nullptr) return false;
    if (content->is_string() || content->is_object()) return true;
    // One tool_result drops the whole line, even beside text; an empty array is kept.
    return content->is_array() && !has_item_of_type(*content, {"tool_result"});
  }
  if (type == "assistant") {
    return content != nullptr && content->is_array() &&
           has_item_of_type(*content, {"text", "thinking"});
  }
  return false;
}

common::Result<ExcerptCounts, ExcerptError> extract_excerpt(const fs::path& src_jsonl,
                                                            const fs::path& excerpt_path,
                                                            std::int64_t last_epoch,
                                                            std::uint64_t cap) {
  std::ifstream in(src_jsonl, std::ios::binary);
  if (!in) {
    // Saved first, because the status call below may overwrite errno.
    const int err = errno;
    std::error_code ec;
    const bool gone = fs::status(src_jsonl, ec).type() == fs::file_type::not_found;
    return ExcerptError{gone, common::os_error::describe_errno(gone ? ENOENT : (err ? err : EIO))};
  }

  ExcerptCounts counts;
  std::deque<std::string> kept;
  std::uint64_t total = 0;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!common::utf8::is_valid(line)) {
      ++counts.unreadable_lines;
      continue;
    }
    if (!keep_line(line, last_epoch)) continue;
    // Counts the newline added on output, and must precede the move that empties `line`. With cap
    // 10, two 4-byte lines fit exactly (5 + 5); a third makes 15 and pushes out the oldest. A line
    // that alone exceeds the cap removes everything before it and then itself.
    total += line.size() + 1;
    kept.push_back(std::move(line));
    // Dropping from the old end as we go keeps memory bounded by the cap.
    while (total > cap && !kept.empty()) {
      total -= std::min<std::uint64_t>(total, kept.front().size() + 1);
      kept.pop_front();
    }
  }
  // A failed read (not the end of the file) ends reading; it counts once.
  if (in.bad()) ++counts.unreadable_lines;

  std::string text;
  text.reserve(total);
  for (const std::string& line : kept) {
    text.append(line).push_back('\n');
    counts.bytes_written += line.size() + 1;
    ++counts.lines_written;
  }
  if (auto written = common::private_fs::write_private_file(excerpt_path, text); !written.ok()) {
    // The flag speaks of the transcript only, so a failed write becomes IoErr whatever its cause.
    return ExcerptError{false, written.error()};
  }
  return counts;
}

ExcerptSource ExcerptSource::from(const common::Result<ExcerptCounts, ExcerptError>& result) {
  ExcerptSource source;
  if (result.ok()) {
    source.counts = *result;
  } else if (result.error().not_found) {
    source.kind = Kind::Missing;
  } else {
    source.kind = Kind::IoErr;
    source.error = result.error().message;
  }
  return source;
}

ExcerptTag excerpt_source_tag(const ExcerptSource& source) {
  switch (source.kind) {
    case ExcerptSource::Kind::Ok:
      return {source.counts.bytes_written, source.counts.lines_written,
              source.counts.unreadable_lines, "ok"};
    case ExcerptSource::Kind::Missing:
      return {0, 0, 0, "missing"};
    case ExcerptSource::Kind::IoErr:
      break;
  }
  return {0, 0, 0, "io_err"};
}

bool should_bump_cursor(const ExcerptSource& source) {
  return source.kind != ExcerptSource::Kind::Missing;
}

common::Result<fs::path> create_excerpt_file(std::int64_t epoch) {
  // Bounded: a name is taken only by a run of the same second or later.
  constexpr int kTries = 1000;
  for (int i = 0; i < kTries; ++i) {
    const fs::path path = common::kivery::echo_input_path(epoch + i);
    // Creation fails if the name exists, so success reserves it: with 1700 and 1701 taken, epoch
    // 1700 yields 1702. Any other error ends the search at once.
    const std::error_code ec = common::private_fs::write_new_private_file(path, "");
    if (!ec) return path;
    if (ec != std::errc::file_exists) return common::Result<fs::path>::failure(ec.message());
  }
  return common::Result<fs::path>::failure("no free excerpt name");
}

}  // namespace kiv::echo_commune
