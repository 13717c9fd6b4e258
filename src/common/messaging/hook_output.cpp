#include "common/messaging/hook_output.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>

#include "common/messaging/event_escape.h"
#include "common/text/utf8.h"

namespace common::hook_output {


namespace {

constexpr std::string_view kBlockOpen = "<kiv_messages>\n";
constexpr std::string_view kBlockClose = "</kiv_messages>\n\n";
constexpr std::string_view kMessageClose = "</kiv_message>";

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// One message's line of the block, with its line feed; `informational`
// tells its priority.
std::string message_line(const MessagePair& message, bool& informational) {
  const std::string body = utf8::to_lossy(message.body);
  informational = is_informational(body);
  std::string line = "<kiv_message from=\"";
  line += event_attr_escape(utf8::to_lossy(message.from));
  line += "\" priority=\"";
  line += informational ? "info" : "high";
  line += "\">";
  line += xml_escape(body);
  line += kMessageClose;
  line += '\n';
  return line;
}

// The block of message `lines` (each with its line feed), with `note` (empty,
// or a line with its line feed) between the closing tag and the banner.
std::string assemble(const std::vector<std::string>& lines, std::string_view banner,
                     std::string_view note) {
  std::size_t size = kBlockOpen.size() + kBlockClose.size() + note.size() + banner.size();
  for (const auto& line : lines) size += line.size();
  std::string text;
  text.reserve(size);
  text += kBlockOpen;
  for (const auto& line : lines) text += line;
  text += kBlockClose;
  text += note;
  text += banner;
  return text;
}

}  // namespace

std::string xml_escape(std::string_view text) {
  std::string out(text);
  replace_all(out, "&", "&amp;");
  replace_all(out, "<", "&lt;");
  replace_all(out, ">", "&gt;");
  return out;
}

bool is_informational(std::string_view body) {
  return body.find(WORKING_PERCH_NOTICE) != std::string_view::npos;
}

std::string too_long_notice(std::string_view from, std::size_t body_bytes,
                            std::string_view perch_id, bool poll_running) {
  std::string line = "[KIV SYSTEM] A kiv message from \"";
  line += event_attr_escape(utf8::to_lossy(from.empty() ? std::string_view("(anonymous)") : from));
  line += "\" (" + std::to_string(body_bytes) + " bytes) is too long to show here. ";
  if (poll_running) {
    line += "It waits for you: the running poll of ";
    line += utf8::to_lossy(perch_id);
    line += " prints it.";
  } else {
    line += "It waits for you: run $KIV poll ";
    line += utf8::to_lossy(perch_id);
    line += " --once to read it.";
  }
  return line;
}

std::string waiting_note(std::size_t waiting) {
  return "[kiv messages not shown here: " + std::to_string(waiting) +
         ". Run $KIV poll to see them.]";
}

HookBlock build_hook_block(const std::vector<MessagePair>& messages, std::size_t behind) {
  // A message whose raw text alone exceeds the limit can never be shown, so
  // its line is never built: a waiting message may be megabytes long, and
  // this runs before every tool call until a poll takes it.
  constexpr std::size_t kNeverFits = std::numeric_limits<std::size_t>::max() / 4;
  std::vector<std::string> lines(messages.size());
  std::vector<std::size_t> sizes(messages.size());
  std::size_t all_lines = 0;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const MessagePair& message = messages[i];
    if (message.from.size() + message.body.size() > MAX_HOOK_BLOCK_BYTES) {
      sizes[i] = kNeverFits;
    } else {
      bool informational = false;
      lines[i] = message_line(message, informational);
      sizes[i] = lines[i].size();
    }
    all_lines = std::min(all_lines + sizes[i], kNeverFits);  // never wraps
  }
  const auto banner_for = [&messages](const std::vector<std::size_t>& taken) {
    const bool any_high = std::any_of(taken.begin(), taken.end(), [&messages](std::size_t i) {
      return !is_informational(messages[i].body);
    });
    return any_high ? HIGH_PRIORITY_BANNER : INFO_BANNER;
  };
  // Sized for the banner of every message that may be listed; the banner of
  // those finally listed is never longer.
  std::vector<std::size_t> candidates;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (sizes[i] != kNeverFits) candidates.push_back(i);
  }
  const std::size_t frame = kBlockOpen.size() + kBlockClose.size() + banner_for(candidates).size();

  HookBlock block;
  if (behind == 0 && frame + all_lines <= MAX_HOOK_BLOCK_BYTES) {
    for (std::size_t i = 0; i < messages.size(); ++i) block.shown.push_back(i);
    if (!messages.empty()) block.text = assemble(lines, banner_for(block.shown), "");
    return block;
  }
  // Room for the note with the largest count it can carry.
  const std::size_t budget =
      MAX_HOOK_BLOCK_BYTES - frame - waiting_note(messages.size() + behind).size() - 1;
  std::vector<std::string> kept;
  std::vector<std::size_t> waiting;
  std::size_t used = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (sizes[i] > budget) {
      block.too_long.push_back(i);  // no block can hold it: only a poll shows it
    } else if (!waiting.empty() || used + sizes[i] > budget) {
      waiting.push_back(i);  // the next hook shows it
    } else {
      used += sizes[i];
      kept.push_back(std::move(lines[i]));
      block.shown.push_back(i);
    }
  }
  block.waiting = waiting.size() + behind;
  if (block.shown.empty()) return block;  // only messages no block can hold
  std::vector<std::size_t> listed = block.shown;
  listed.insert(listed.end(), waiting.begin(), waiting.end());
  block.text = assemble(kept, banner_for(listed),
                        block.waiting > 0 ? waiting_note(block.waiting) + "\n" : "");
  return block;
}

std::string format_kiv_messages(const std::vector<MessagePair>& messages) {
  std::vector<std::string> lines;
  lines.reserve(messages.size());
  bool any_high = false;
  for (const auto& message : messages) {
    bool informational = false;
    lines.push_back(message_line(message, informational));
    any_high = any_high || !informational;
  }
  std::string text = assemble(lines, any_high ? HIGH_PRIORITY_BANNER : INFO_BANNER, "");
  if (text.size() <= MAX_HOOK_BLOCK_BYTES) return text;
  // Never split a character: the block is shown as text.
  text.resize(utf8::floor_boundary(text, MAX_HOOK_BLOCK_BYTES));
  text += TRUNCATION_NOTE;
  return text;
}

}  // namespace common::hook_output
