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
/// to others may hold files they planted). A file of ours that others could
/// write is not read either: kiv writes its records with mode 0600, so such
/// a file was opened up since, and what others wrote may be in it already;
/// `kiv doctor --fix` moves it aside. Says nothing; callers treat it as
/// missing.
std::optional<std::string> read_file(const std::filesystem::path& path);

/// A record whose absence and whose unreadable presence mean different
/// things to its reader: nothing to do, or a step to hold (never to write
/// over what could not be read).
struct RecordRead {
  /// Its text; nothing when it is not there or could not be read.
  std::optional<std::string> text;
  /// Why a record that is there could not be read: the system's cause with
  /// its number, or what keeps it from being a record of ours (a link,
  /// another user's file).
  std::optional<std::string> error;
};

/// read_file, telling a record that is not there (or went meanwhile) from
/// one that is there and cannot be read.
RecordRead read_record(const std::filesystem::path& path);

/// read_file for a file of the tracked store, which git writes under the
/// user's umask (group-writable under 002): one of ours that others could
/// write is closed to them as it is read, and git's own checks judge the
/// rest of the store.
std::optional<std::string> read_store_file(const std::filesystem::path& path);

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
