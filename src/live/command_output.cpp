/*
 * Writes and flushes through stdio; succeed judges by the stream's error flag, which stays set, so
 * an earlier failed write counts too.
 */
#include "live/command_output.h"

#include <string>

namespace live::command_output {

void write_all(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

int fail(std::string_view message) {
  write_all(stderr, std::string(message) + "\n");
  return 1;
}

int succeed(std::string_view line) {
  write_all(stdout, std::string(line) + "\n");
  return std::ferror(stdout) ? 1 : 0;
}

}  // namespace live::command_output
