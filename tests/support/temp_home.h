// Test fixture pieces: a fresh temporary directory used as NUQ_HOME (and as
// HOME / CLAUDE_CONFIG_DIR), removed afterwards, with the previous values of
// every variable it touched restored.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace testing_support {

/// Sets or unsets an environment variable for the lifetime of the object.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  void set(const std::string& name, const std::string& value);
  void unset(const std::string& name);

 private:
  void remember(const std::string& name);
  std::map<std::string, std::optional<std::string>> saved_;
};

/// A temporary directory removed (recursively) on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

/// Fixture: every test gets its own NUQ_HOME (root()/home, not yet created),
/// HOME (root()/user) and CLAUDE_CONFIG_DIR (root()/claude).
class TempHomeTest : public ::testing::Test {
 protected:
  TempHomeTest();
  const std::filesystem::path& root() const { return dir_.path(); }
  std::filesystem::path home() const { return dir_.path() / "home"; }

  TempDir dir_;
  ScopedEnv env_;
};

/// Reads a whole file; empty when it cannot be read.
std::string read_file(const std::filesystem::path& p);
/// Writes a whole file, creating parent directories.
void write_file(const std::filesystem::path& p, const std::string& text);

/// Path of the built kiv executable and of the directory of test fakes.
std::filesystem::path kiv_exe();
std::filesystem::path fakes_dir();

}  // namespace testing_support
