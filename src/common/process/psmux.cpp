/*
 * Finds psmux.exe in the bin directory and builds the frame around a message's text.
 */
#include "common/process/psmux.h"

#include <system_error>

#include "common/home/kivery.h"

namespace common::psmux {

Result<Psmux> Psmux::locate() {
  fs::path path = kivery::bin_dir() / "psmux.exe";
  std::error_code ec;
  // An error from exists() also counts as not found instead of throwing.
  if (!fs::exists(path, ec)) {
    return Result<Psmux>::failure("psmux.exe not found at " + path.string());
  }
  return Psmux(std::move(path));
}

std::string frame_message(std::string_view from, std::string_view body) {
  std::string framed;
  // The fixed text takes 14 + 5 = 19 bytes, so 20 spares a reallocation.
  framed.reserve(INCOMING_MARKER.size() + from.size() + body.size() + 20);
  framed += INCOMING_MARKER;
  framed += " message from ";
  framed += from;
  framed += " ---\n";
  framed += body;
  return framed;
}

}  // namespace common::psmux
