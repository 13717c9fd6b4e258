/*
 * Builds the list of planted files a test can loop over, each with the function that puts it in
 * place and the refusal to expect. The second entry needs root, since chown to another user does.
 */
#include "support/planted_file.h"

#include <unistd.h>

#include <fstream>
#include <stdexcept>

#include "support/forked_child.h"

namespace testing_support {

namespace fs = std::filesystem;

std::vector<PlantedFile> planted_files() {
  std::vector<PlantedFile> files = {
      {"link", [](const fs::path& at, const fs::path& outside) { fs::create_symlink(outside, at); },
       "it is a symbolic link"},
  };
  if (running_as_root()) {
    files.push_back({"another user's file",
                     [](const fs::path& at, const fs::path&) {
                       // The temporary stream closes with this statement, so the empty file exists
                       // when chown looks up its path.
                       std::ofstream(at) << "";
                       if (::chown(at.c_str(), NOBODY_UID, NOBODY_UID) != 0) {
                         throw std::runtime_error("cannot give " + at.string() +
                                                  " to another user");
                       }
                     },
                     "it is owned by another user (uid " + std::to_string(NOBODY_UID) + ")"});
  }
  return files;
}

}  // namespace testing_support
