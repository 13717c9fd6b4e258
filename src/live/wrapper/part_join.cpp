/*
 * Turns EVENT-PART lines scattered through a text back into single-line EVENT envelopes. One pass
 * splits the text and collects part lines by group id, a second builds an envelope for each
 * complete and consistent group, and a last one writes the lines out again. Other lines, and the
 * parts of groups that don't add up, pass through unchanged and in order.
 */
#include "live/wrapper/part_join.h"

#include <map>
#include <optional>
#include <vector>

#include "common/messaging/event_part.h"

namespace live::wrapper {

namespace {

using common::event_part::Part;

struct Group {
  std::vector<std::size_t> lines;  // indexes into the line list, in order
  bool consistent = true;
};

}  // namespace

std::string join_event_parts(std::string_view output) {
  std::vector<std::string_view> lines;
  for (std::size_t start = 0;;) {
    const auto nl = output.find('\n', start);
    if (nl == std::string_view::npos) {
      // The tail is kept even when empty: "a\n" splits into "a" and "", so the final newline
      // survives the join.
      lines.push_back(output.substr(start));
      break;
    }
    lines.push_back(output.substr(start, nl - start));
    start = nl + 1;
  }

  // Sized once and never resized, as by_seq later points into it.
  std::vector<std::optional<Part>> parts(lines.size());
  std::map<std::string_view, Group> groups;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    parts[i] = common::event_part::parse_part(lines[i]);
    if (parts[i]) groups[parts[i]->group].lines.push_back(i);
  }
  if (groups.empty()) return std::string(output);

  // Which line each complete group's envelope replaces, and which lines go.
  std::map<std::size_t, std::string> replacement;
  std::vector<bool> dropped(lines.size(), false);
  for (auto& [id, group] : groups) {
    const std::size_t count = parts[group.lines.front()]->count;
    // A group with parts lacking or in excess stays as its raw lines.
    if (group.lines.size() != count) continue;
    std::vector<const Part*> by_seq(count + 1, nullptr);
    for (const std::size_t i : group.lines) {
      const Part& p = *parts[i];
      // The count is compared first, since by_seq is sized for this count only.
      if (p.count != count || by_seq[p.seq] != nullptr) {
        group.consistent = false;
        break;
      }
      by_seq[p.seq] = &p;
    }
    if (!group.consistent) continue;
    std::string envelope = "<EVENT";
    if (!by_seq[1]->attributes.empty()) {
      envelope += ' ';
      envelope += by_seq[1]->attributes;
    }
    envelope += '>';
    for (std::size_t s = 1; s <= count; ++s) envelope += by_seq[s]->chunk;
    envelope += "</EVENT>";
    replacement[group.lines.front()] = std::move(envelope);
    for (std::size_t k = 1; k < group.lines.size(); ++k) dropped[group.lines[k]] = true;
  }

  std::string joined;
  // A flag, not joined.empty(): an empty first line still needs its newline.
  bool first = true;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (dropped[i]) continue;
    if (!first) joined += '\n';
    first = false;
    const auto it = replacement.find(i);
    joined += it != replacement.end() ? std::string_view(it->second) : lines[i];
  }
  return joined;
}

}  // namespace live::wrapper
