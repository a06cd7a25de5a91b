#pragma once

// The file operations of the Sig-Net credential store: owner-only files created new and
// written through, and installs by rename that either refuse or replace an existing target.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

namespace mx::signet_credentials {

// Larger files are never read: the biggest envelope is 4136 bytes.
inline constexpr size_t kMaxSmallFileSize = 4224;

// Creates `path` (fails when anything is there, a link included) with mode 0600 whatever the
// umask, writes every byte, flushes it to disk and closes it; false on any failure, leaving
// what was created for the caller to remove.
bool createNewFile(const std::filesystem::path& path, std::span<const uint8_t> bytes);

enum class InstallOutcome { Installed, TargetExists, Failed };

// Moves `staged` onto `target` and flushes the folder. Without replacement an existing target
// is never overwritten (TargetExists), also on file systems that refuse RENAME_NOREPLACE.
InstallOutcome installFile(const std::filesystem::path& staged, const std::filesystem::path& target,
                           bool replaceExisting);

// The whole file when it opens, holds at most kMaxSmallFileSize bytes and reads completely.
std::optional<std::vector<uint8_t>> readSmallFile(const std::filesystem::path& path);

// fsync of a folder, so that a rename or an unlink in it survives a crash.
bool syncFolder(const std::filesystem::path& folder);

}  // namespace mx::signet_credentials
