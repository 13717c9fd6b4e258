#include "live/start.h"

#include <string>

#include "common/kivery.h"

namespace live::start {

std::filesystem::path psyche_wrapper_pid_file(std::string_view self_id) {
  return common::kivery::status_dir() / (".psyche-wrapper-" + std::string(self_id) + ".pid");
}

}  // namespace live::start
