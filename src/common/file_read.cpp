/*
 * Turns the results of the private_fs readers into optionals, dropping the reason for a failure.
 * The functions differ in the reader they call, which decides the rules on links and owners, and
 * the UTF-8 ones also check the whole text.
 */
#include "common/file_read.h"

#include "common/hook_road.h"
#include "common/platform/private_fs.h"
#include "common/text/utf8.h"

namespace common::file_read {

KIV_HOOK_ROAD std::optional<std::string> read_file(const std::filesystem::path& path) {
  auto text = private_fs::read_unshared_file(path);
  if (!text.ok()) return std::nullopt;
  // Moves the text out of the result; returning it without the move would copy the whole file.
  return std::move(*text);
}

std::optional<std::string> read_store_file(const std::filesystem::path& path) {
  auto text = private_fs::read_own_file(path);
  if (!text.ok()) return std::nullopt;
  return std::move(*text);
}

KIV_HOOK_ROAD std::optional<std::string> read_utf8_file(const std::filesystem::path& path) {
  auto text = read_file(path);
  if (text && !utf8::is_valid(*text)) return std::nullopt;
  return text;
}

// Calls private_fs itself, since read_file would refuse another user's file and take permissions
// off one of ours.
std::optional<std::string> read_utf8_project_file(const std::filesystem::path& path) {
  auto text = private_fs::read_regular_file(path);
  if (!text.ok() || !utf8::is_valid(*text)) return std::nullopt;
  return std::move(*text);
}

KIV_HOOK_ROAD std::optional<std::string> read_file_through_links(
    const std::filesystem::path& path) {
  auto text = private_fs::read_regular_file_through_links(path);
  if (!text.ok()) return std::nullopt;
  return std::move(*text);
}

// A failed read and a failed UTF-8 check look the same to the caller.
std::optional<std::string> read_utf8_file_through_links(const std::filesystem::path& path) {
  auto text = read_file_through_links(path);
  if (text && !utf8::is_valid(*text)) return std::nullopt;
  return text;
}

}  // namespace common::file_read
