/*
 * Finds, and on request rewrites, the opening mark of a signoff event in a text, whatever its
 * letter case.
 */
#include "common/wrapper_shared/control_message.h"

#include <string>

namespace common::control_message {

namespace {

constexpr std::string_view kSignoffMark = "<event type=\"init_signoff\"";

// Letter case folded byte for byte, so positions stay those of `text`.
std::string ascii_lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

}  // namespace

bool is_init_signoff_envelope(std::string_view text) {
  return ascii_lower(text).find(kSignoffMark) != std::string::npos;
}

std::string as_stale_signoff(std::string_view text) {
  const std::string lower = ascii_lower(text);
  // Even lowercased, this differs from kSignoffMark in the type, so a rewritten mark is not
  // recognised again.
  const std::string stale = "<EVENT type=\"" + std::string(STALE_SIGNOFF_TYPE) + "\"";
  std::string out;
  std::size_t from = 0;
  // Marks are found in the lowercased copy but the pieces are cut from the text itself, so
  // everything between marks keeps its case.
  for (std::size_t at; (at = lower.find(kSignoffMark, from)) != std::string::npos;) {
    out.append(text.substr(from, at - from)).append(stale);
    from = at + kSignoffMark.size();
  }
  out.append(text.substr(from));
  return out;
}

}  // namespace common::control_message
