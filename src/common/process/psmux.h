// The system's hold on the outside program psmux.exe, expected in the home's
// bin directory, and the text frame in which an incoming message is handed
// to it. How the program is started or fed is not settled here.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "common/core/result.h"

namespace common::psmux {

namespace fs = std::filesystem;

/// The marker that opens every incoming-message frame.
inline constexpr std::string_view INCOMING_MARKER = "--- [INCOMING]";

/// The located program.
class Psmux {
 public:
  /// Locates psmux.exe in the bin directory, creating that directory when
  /// missing (and stopping the process with "Failed to create bin dir" when
  /// it cannot). Fails with "psmux.exe not found at <path>" when nothing
  /// exists there.
  static Result<Psmux> locate();

  /// Full path of psmux.exe.
  const fs::path& path() const { return path_; }

 private:
  explicit Psmux(fs::path path) : path_(std::move(path)) {}
  fs::path path_;
};

/// "--- [INCOMING] message from <from> ---\n" followed by `body` unchanged;
/// nothing is escaped, checked or appended.
std::string frame_message(std::string_view from, std::string_view body);

}  // namespace common::psmux
