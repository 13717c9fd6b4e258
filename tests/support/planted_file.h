// Test helper: what another user (or a cloned project) can leave where kiv
// expects a file of its own, with the reason kiv gives when it refuses it.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace testing_support {

struct PlantedFile {
  std::string name;
  /// Puts it at `at`. A link points at `outside`, which it never creates.
  std::function<void(const std::filesystem::path& at, const std::filesystem::path& outside)> plant;
  /// How kiv says why it refuses it, such as "it is a symbolic link".
  std::string why;
};

/// A symbolic link and, when the tests run as root, a file of another user.
std::vector<PlantedFile> planted_files();

}  // namespace testing_support
