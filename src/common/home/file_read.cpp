/*
 * Each reader passes the path to one private_fs call, which decides whose file and what kind of
 * file is accepted, and turns its failure into an empty optional. The UTF-8 variants then check
 * the bytes and drop the whole text if they are invalid. Only read_record keeps the cause of a
 * failure.
 */
#include "common/home/file_read.h"

#include "common/core/hook_road.h"
#include "common/platform/private_fs.h"
#include "common/text/utf8.h"

namespace common::file_read {

KIV_HOOK_ROAD std::optional<std::string> read_file(const std::filesystem::path& path) {
  auto text = private_fs::read_unshared_file(path);
  if (!text.ok()) return std::nullopt;
  return std::move(*text);
}

RecordRead read_record(const std::filesystem::path& path) {
  namespace fs = std::filesystem;
  RecordRead out;
  std::error_code ec;
  // Looks at the link itself, so a dangling link counts as a record that is there, not as a
  // missing one.
  const auto status = fs::symlink_status(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    out.error = ec.message();
    return out;
  }
  // Both fields left empty tell the caller that there is no record.
  if (!fs::exists(status)) return out;
  auto text = private_fs::read_unshared_file(path);
  if (text.ok()) {
    out.text = std::move(*text);
    return out;
  }
  // Gone meanwhile is no record; anything else is said with its cause.
  if (fs::exists(fs::symlink_status(path, ec))) out.error = text.error();
  return out;
}

std::optional<std::string> read_store_file(const std::filesystem::path& path) {
  auto text = private_fs::read_own_file(path);
  if (!text.ok()) return std::nullopt;
  return std::move(*text);
}

KIV_HOOK_ROAD std::optional<std::string> read_utf8_file(const std::filesystem::path& path) {
  auto text = read_file(path);
  // An empty file is valid text and comes back as "", distinct from nothing.
  if (text && !utf8::is_valid(*text)) return std::nullopt;
  return text;
}

std::optional<std::string> read_utf8_project_file(const std::filesystem::path& path) {
  auto text = private_fs::read_regular_file(path);
  // The result is tested first, because a failed one holds no text to check.
  if (!text.ok() || !utf8::is_valid(*text)) return std::nullopt;
  return std::move(*text);
}

KIV_HOOK_ROAD std::optional<std::string> read_file_through_links(
    const std::filesystem::path& path) {
  auto text = private_fs::read_regular_file_through_links(path);
  if (!text.ok()) return std::nullopt;
  return std::move(*text);
}

std::optional<std::string> read_utf8_file_through_links(const std::filesystem::path& path) {
  auto text = read_file_through_links(path);
  if (text && !utf8::is_valid(*text)) return std::nullopt;
  return text;
}

}  // namespace common::file_read
