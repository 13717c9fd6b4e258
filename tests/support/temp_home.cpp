/*
 * Gives a test private directories and environment variables, and undoes both afterwards.
 * TempHomeTest points the variables into its TempDir through ScopedEnv, which notes each old value
 * before changing it. Because env_ is declared after dir_, it is destroyed first, so the variables
 * are restored before the directory they name is deleted.
 */
#include "support/temp_home.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testing_support {

namespace fs = std::filesystem;

ScopedEnv::~ScopedEnv() {
  for (const auto& [name, value] : saved_) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
}

void ScopedEnv::remember(const std::string& name) {
  // Only the first value seen is kept: after set("A", "1") and set("A", "2"), saved_ still holds
  // what A was before both.
  if (saved_.count(name)) return;
  const char* v = std::getenv(name.c_str());
  // nullopt marks a variable that did not exist, so the destructor unsets it instead of leaving it
  // empty.
  saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
}

void ScopedEnv::set(const std::string& name, const std::string& value) {
  remember(name);
  ::setenv(name.c_str(), value.c_str(), 1);
}

void ScopedEnv::unset(const std::string& name) {
  remember(name);
  ::unsetenv(name.c_str());
}

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "kivtest-XXXXXX").string();
  // mkdtemp fills in the X characters in place, so path_ can be taken from tmpl only after the
  // call.
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Make read-only leftovers of fault tests removable.
  for (auto it = fs::recursive_directory_iterator(path_, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // The next increment opens a directory just visited, so its permissions have to be added
    // before the walk moves on.
    fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(path_, ec);
}

TempHomeTest::TempHomeTest() {
  env_.set("NUQ_HOME", home().string());
  env_.set("HOME", (root() / "user").string());
  env_.set("CLAUDE_CONFIG_DIR", (root() / "claude").string());
  env_.unset("LOCALAPPDATA");
  env_.unset("USERPROFILE");
  env_.unset("XDG_DATA_HOME");
  env_.unset("NUQ_TRACE");
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const fs::path& p, const std::string& text) {
  // A bare file name has an empty parent path, which create_directories must not be given.
  if (p.has_parent_path()) fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

fs::path kiv_exe() { return KIV_EXE_PATH; }
fs::path fakes_dir() { return KIV_FAKES_DIR; }

}  // namespace testing_support
