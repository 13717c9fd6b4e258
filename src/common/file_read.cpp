#include "common/file_read.h"

#include <fstream>
#include <iterator>
#include <system_error>

#include "common/utf8.h"

namespace common::file_read {

std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  // A read error (a /proc entry whose process ended after the open gives
  // ESRCH) throws out of the stream buffer past the stream's own state.
  try {
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return text;
  } catch (const std::ios_base::failure&) {
    return std::nullopt;
  }
}

std::optional<std::string> read_utf8_file(const std::filesystem::path& path) {
  auto text = read_file(path);
  if (text && !utf8::is_valid(*text)) return std::nullopt;
  return text;
}

}  // namespace common::file_read
