#pragma once

// File steps of the store that must survive a crash: private folders and files, durable
// renames, the backup before a migration and the zipped logs beside it.

#include <chrono>
#include <filesystem>
#include <string>

namespace SQLite {
class Database;
}

namespace store_files {

// Creates `folder` and its missing parents with mode 0700; throws KeldraOpenError (Io).
void makePrivateFolder(const std::filesystem::path& folder);
// Creates an empty file with mode 0600 (O_EXCL, no symlink followed); false when it exists.
bool createPrivateFile(const std::filesystem::path& file);
// fsync of a file or folder; throws std::runtime_error.
void syncPath(const std::filesystem::path& path, bool folder);
// Renames `from` over `to` and syncs the folder.
void durableRename(const std::filesystem::path& from, const std::filesystem::path& to);

// A consistent copy of the open store (VACUUM INTO a ".tmp" sibling, synced, renamed):
// backup/keldra-<yyyymmddThhmmssZ>-v<version>.db. Removes leftover *.tmp first. Returns the
// path; throws std::runtime_error.
std::filesystem::path backupStore(SQLite::Database& database,
                                  const std::filesystem::path& backupFolder, int version,
                                  std::chrono::system_clock::time_point now);
// Keeps the `keep` newest keldra-*.db of the folder and never `justMade`.
void pruneBackups(const std::filesystem::path& backupFolder, const std::filesystem::path& justMade,
                  size_t keep = 5);

inline constexpr uint64_t kLogsZipLimitBytes = 256ull * 1024 * 1024;
// Zips the regular files below `logFolder` (newest first, up to `limitBytes` uncompressed,
// each at its size when listed) into backupFolder/logs.zip by way of logs.zip.tmp. Throws
// std::runtime_error.
void zipLogs(const std::filesystem::path& logFolder, const std::filesystem::path& backupFolder,
             uint64_t limitBytes = kLogsZipLimitBytes);

}  // namespace store_files
