/*
 * Looks for the signoff event's opening mark in a lowercased copy of the text; spacing and quotes
 * must match exactly.
 */
#include "common/wrapper/control_message.h"

#include <string>

namespace common::control_message {

bool is_init_signoff_envelope(std::string_view text) {
  constexpr std::string_view MARK = "<event type=\"init_signoff\"";
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower.find(MARK) != std::string::npos;
}

}  // namespace common::control_message
