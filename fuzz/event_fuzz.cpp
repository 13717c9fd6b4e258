// Fuzzes the EVENT envelope: escaping, the sender attribute reader, and the
// lines poll prints for one delivery (wrapping, then splitting into
// EVENT-PART lines).
//
// Invariants: attribute escaping leaves no markup character and no control
// character but the tab, and undoes exactly; body escaping leaves no control
// character but the tab (so no line feed); parse_event_from_attr reads back
// an escaped sender; a delivery prints at least one line, every line valid
// UTF-8 and without a control character but the tab; a body printed as it
// is is a plain pulse line or one of the system's own typed envelopes; parts
// are numbered 1..count under one group id and their chunks join back to
// the envelope body byte for byte.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "common/messaging/event_escape.h"
#include "common/text/utf8.h"
#include "fuzz_check.h"
#include "kiv/event_chunk.h"
#include "kiv/event_envelope.h"

namespace {

using namespace kiv::poll;

// Checks `lines` as the output of chunk_if_oversized(line, threshold).
void check_chunks(std::string_view line, std::size_t threshold,
                  const std::vector<std::string>& lines) {
  FUZZ_CHECK(!lines.empty());
  if (lines.size() == 1 && lines[0] == line) return;
  const auto envelope = split_typed_envelope(line);
  FUZZ_CHECK(envelope.has_value());
  FUZZ_CHECK(line.size() > threshold);
  std::string joined, group;
  const std::string count = std::to_string(lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& part = lines[i];
    const std::string head =
        "<EVENT-PART seq=\"" + std::to_string(i + 1) + "/" + count + "\" id=\"";
    FUZZ_CHECK(part.starts_with(head));
    const std::string id = part.substr(head.size(), 8);
    FUZZ_CHECK(part.substr(head.size() + 8, 1) == "\"");
    if (i == 0) group = id;
    FUZZ_CHECK(id == group);
    FUZZ_CHECK(part.ends_with("</EVENT-PART>"));
    const auto open_end = part.find('>');
    FUZZ_CHECK(open_end != std::string::npos);
    std::string_view open = std::string_view(part).substr(0, open_end);
    const std::string_view after_id = open.substr(head.size() + 9);
    if (i == 0 && !envelope->attributes.empty()) {
      FUZZ_CHECK(after_id == " " + envelope->attributes);
    } else {
      FUZZ_CHECK(after_id.empty());
    }
    const std::size_t chunk_len =
        part.size() - open_end - 1 - std::string_view("</EVENT-PART>").size();
    joined.append(part, open_end + 1, chunk_len);
  }
  FUZZ_CHECK(joined == envelope->body);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t flags = data[0];
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  // Escaping.
  const std::string attr = event_attr_escape(text);
  FUZZ_CHECK(attr.find_first_of("<>\"") == std::string::npos);
  FUZZ_CHECK(!common::has_raw_control(attr));
  FUZZ_CHECK(common::event_attr_unescape(attr) == text);
  const std::string body = event_body_escape(text);
  FUZZ_CHECK(!common::has_raw_control(body));

  // The sender attribute reads back what was escaped into it.
  const auto from = parse_event_from_attr("<EVENT type=\"msg\" from=\"" + attr + "\">x</EVENT>");
  if (text.empty()) {
    FUZZ_CHECK(!from.has_value());
  } else {
    FUZZ_CHECK(from.has_value() && *from == text);
  }

  // One delivery, from either road.
  const bool from_frame = (flags & 1) != 0;
  // A psyche's perch is the only one where a file_drop may pass unwrapped.
  const std::string perch = (flags & 2) != 0 ? "a-psyche" : "a";
  const auto lines = delivery_lines(text, from_frame, perch);
  FUZZ_CHECK(!lines.empty());
  const std::string lossy = common::utf8::to_lossy(text);
  const Delivery d = split_delivery(lossy, from_frame);
  for (const auto& l : lines) {
    FUZZ_CHECK(common::utf8::is_valid(l));
    FUZZ_CHECK(!common::has_raw_control(l));
  }
  const std::string line = format_event_line(perch, d.from, d.body);
  if (line == d.body) {
    FUZZ_CHECK(is_own_typed_envelope(perch, d.from, d.body) ||
               (body_skips_event_wrap(d.body) && d.body.find_first_of("<>") == std::string::npos &&
                !common::has_raw_control(d.body)));
  }
  check_chunks(line, EVENT_LINE_THRESHOLD, lines);

  // Chunking of the raw text at a threshold the input picks.
  const std::size_t threshold = static_cast<std::size_t>(flags >> 1) * 8;
  const auto raw = chunk_if_oversized(text, threshold);
  check_chunks(text, threshold, raw);
  if (common::utf8::is_valid(text)) {
    for (const auto& l : raw) FUZZ_CHECK(common::utf8::is_valid(l));
  }
  return 0;
}
