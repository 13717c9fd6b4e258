#include "live/wrapper/part_join.h"

#include <charconv>
#include <map>
#include <optional>
#include <vector>

namespace live::wrapper {

namespace {

constexpr std::string_view kPartOpen = "<EVENT-PART seq=\"";
constexpr std::string_view kIdAttr = "\" id=\"";
constexpr std::string_view kPartClose = "</EVENT-PART>";

struct Part {
  std::size_t seq = 0;
  std::size_t count = 0;
  std::string_view group;
  std::string_view attributes;  // first part only; empty on the others
  std::string_view chunk;
};

std::optional<std::size_t> parse_number(std::string_view text) {
  std::size_t value = 0;
  const auto* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end || text.empty()) return std::nullopt;
  return value;
}

// One line in the part form, or nothing. The open tag ends at its first
// ">", as in the splitter: attribute values never hold a raw ">".
std::optional<Part> parse_part(std::string_view line) {
  if (!line.starts_with(kPartOpen) || !line.ends_with(kPartClose)) return std::nullopt;
  std::string_view rest = line.substr(kPartOpen.size());
  const auto quote = rest.find('"');
  if (quote == std::string_view::npos) return std::nullopt;
  const std::string_view seq = rest.substr(0, quote);
  const auto slash = seq.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  Part part;
  const auto n = parse_number(seq.substr(0, slash));
  const auto count = parse_number(seq.substr(slash + 1));
  if (!n || !count || *n == 0 || *n > *count) return std::nullopt;
  part.seq = *n;
  part.count = *count;

  rest = rest.substr(quote);
  if (!rest.starts_with(kIdAttr)) return std::nullopt;
  rest = rest.substr(kIdAttr.size());
  const auto id_end = rest.find('"');
  if (id_end == std::string_view::npos || id_end == 0) return std::nullopt;
  part.group = rest.substr(0, id_end);
  rest = rest.substr(id_end + 1);

  const auto tag_end = rest.find('>');
  if (tag_end == std::string_view::npos) return std::nullopt;
  const std::string_view tail = rest.substr(0, tag_end);
  if (!tail.empty()) {
    if (tail.front() != ' ') return std::nullopt;
    part.attributes = tail.substr(1);
  }
  if (rest.size() < tag_end + 1 + kPartClose.size()) return std::nullopt;
  part.chunk = rest.substr(tag_end + 1, rest.size() - tag_end - 1 - kPartClose.size());
  return part;
}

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
      lines.push_back(output.substr(start));
      break;
    }
    lines.push_back(output.substr(start, nl - start));
    start = nl + 1;
  }

  std::vector<std::optional<Part>> parts(lines.size());
  std::map<std::string_view, Group> groups;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    parts[i] = parse_part(lines[i]);
    if (parts[i]) groups[parts[i]->group].lines.push_back(i);
  }
  if (groups.empty()) return std::string(output);

  // Which line each complete group's envelope replaces, and which lines go.
  std::map<std::size_t, std::string> replacement;
  std::vector<bool> dropped(lines.size(), false);
  for (auto& [id, group] : groups) {
    const std::size_t count = parts[group.lines.front()]->count;
    if (group.lines.size() != count) continue;
    std::vector<const Part*> by_seq(count + 1, nullptr);
    for (const std::size_t i : group.lines) {
      const Part& p = *parts[i];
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
