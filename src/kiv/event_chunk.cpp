#include "kiv/event_chunk.h"

#include <algorithm>
#include <chrono>

#include "common/messaging/event_part.h"

namespace kiv::poll {

namespace {

// PART_OVERHEAD and FIRST_PART_OVERHEAD count the part form's fixed text,
// the eight-digit group id and eight digits for part number and count
// together.
constexpr std::size_t kFormBytes = common::event_part::PART_OPEN.size() + 1 +
                                   common::event_part::ID_ATTR.size() + 8 + 2 +
                                   common::event_part::PART_CLOSE.size() + 8;
static_assert(PART_OVERHEAD == kFormBytes);
static_assert(FIRST_PART_OVERHEAD == kFormBytes + 1);

constexpr std::string_view kEventName = "EVENT";
constexpr std::string_view kEventClose = "</EVENT>";
constexpr std::string_view kWhitespace = " \t\n\r\f\v";

std::string_view trim(std::string_view s) {
  const auto first = s.find_first_not_of(kWhitespace);
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(kWhitespace);
  return s.substr(first, last - first + 1);
}

std::size_t saturating_sub(std::size_t a, std::size_t b) { return a > b ? a - b : 0; }

// True when a cut at `pos` keeps every UTF-8 sequence whole: the byte there
// is not a continuation byte.
bool on_char_boundary(std::string_view s, std::size_t pos) {
  if (pos == 0 || pos >= s.size()) return true;
  return (static_cast<unsigned char>(s[pos]) & 0xC0) != 0x80;
}

// The end of the range that starts at `pos` with room for `budget` bytes.
std::size_t range_end(std::string_view body, std::size_t pos, std::size_t budget) {
  const std::size_t limit = std::min(pos + budget, body.size());
  std::size_t end = limit;
  while (end > pos && !on_char_boundary(body, end)) --end;
  if (end == pos) {
    // One character wider than the budget: take it whole rather than cut it.
    end = limit;
    while (end < body.size() && !on_char_boundary(body, end)) ++end;
  }
  return end;
}

}  // namespace

std::optional<SplitEnvelope> split_typed_envelope(std::string_view envelope) {
  if (envelope.empty() || envelope.front() != '<') return std::nullopt;
  const std::string_view rest = envelope.substr(1);
  const auto tag_end = rest.find('>');
  if (tag_end == std::string_view::npos) return std::nullopt;
  const std::string_view open_tag = rest.substr(0, tag_end);
  std::string_view name = open_tag;
  std::string_view attributes;
  if (const auto blank = open_tag.find(' '); blank != std::string_view::npos) {
    name = open_tag.substr(0, blank);
    attributes = trim(open_tag.substr(blank + 1));
  }
  if (name != kEventName) return std::nullopt;
  const std::string_view after = rest.substr(tag_end + 1);
  if (!after.ends_with(kEventClose)) return std::nullopt;
  return SplitEnvelope{std::string(attributes),
                       std::string(after.substr(0, after.size() - kEventClose.size()))};
}

std::string group_id_from_nanos(std::uint64_t nanos) {
  const auto mixed = static_cast<std::uint32_t>(nanos * 0x9E3779B97F4A7C15ULL);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id(8, '0');
  for (int i = 7; i >= 0; --i) {
    id[static_cast<std::size_t>(i)] = kHex[(mixed >> (4 * (7 - i))) & 0xF];
  }
  return id;
}

std::string part_group_id() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  return group_id_from_nanos(nanos > 0 ? static_cast<std::uint64_t>(nanos) : 0);
}

std::vector<std::string> chunk_if_oversized(std::string_view line, std::size_t threshold) {
  if (line.size() <= threshold) return {std::string(line)};
  auto envelope = split_typed_envelope(line);
  if (!envelope) return {std::string(line)};

  const std::size_t rest_budget = saturating_sub(threshold, PART_OVERHEAD);
  const std::size_t first_budget =
      saturating_sub(threshold, envelope->attributes.size() + FIRST_PART_OVERHEAD);
  if (first_budget < MIN_CHUNK_BUDGET || rest_budget < MIN_CHUNK_BUDGET) {
    return {std::string(line)};
  }
  // Only an open tag padded with white space makes an envelope with an empty
  // body this long; there is nothing to split, and the line must still be
  // printed.
  if (envelope->body.empty()) return {std::string(line)};

  const std::string_view body = envelope->body;
  std::vector<std::string_view> chunks;
  for (std::size_t pos = 0; pos < body.size();) {
    const std::size_t end = range_end(body, pos, chunks.empty() ? first_budget : rest_budget);
    chunks.push_back(body.substr(pos, end - pos));
    pos = end;
  }

  const std::string group = part_group_id();
  std::vector<std::string> lines;
  lines.reserve(chunks.size());
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    const std::string_view attributes = i == 0 ? std::string_view(envelope->attributes) : "";
    lines.push_back(
        common::event_part::part_line(i + 1, chunks.size(), group, attributes, chunks[i]));
  }
  return lines;
}

}  // namespace kiv::poll
