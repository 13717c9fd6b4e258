// Reading a small file whole: records, state files, /proc entries. One
// place, so every reader treats a missing, unreadable or directory path the
// same way (as no content). A symbolic link as the last component is refused
// like an unreadable file, and so is anything but a regular file: a link
// planted in a perch must not make kiv read another file with its rights.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace common::file_read {

/// The bytes of a file under the home; nothing when it is missing, a link,
/// not a regular file, unreadable, or another user's (a home that was open
/// to others may hold files they planted). Group and other write
/// permission are taken off a file of ours as it is read.
std::optional<std::string> read_file(const std::filesystem::path& path);

/// The file's text; nothing as read_file, or when it is not valid UTF-8.
std::optional<std::string> read_utf8_file(const std::filesystem::path& path);

/// read_utf8_file for a file of the user's project rather than the home:
/// any owner, no permission changed.
std::optional<std::string> read_utf8_project_file(const std::filesystem::path& path);

/// read_utf8_file, but a symbolic link as the last component is followed
/// (the file is still read only when it is a regular one): for files the
/// user keeps outside the home, such as Claude Code's settings.
std::optional<std::string> read_utf8_file_through_links(const std::filesystem::path& path);

/// read_file with links followed, as read_utf8_file_through_links.
std::optional<std::string> read_file_through_links(const std::filesystem::path& path);

}  // namespace common::file_read
