/*
 * Creates private files and folders, and makes backups that appear under their final name only
 * when complete. backupStore and zipLogs share one pattern: write to a ".tmp" sibling, sync it,
 * then let durableRename move it into place and sync the folder. A crash before the rename leaves
 * a .tmp file behind and an earlier target untouched. backupStore first deletes the .tmp files in
 * its folder, so it must not run while zipLogs is writing to the same one.
 */
#include "StoreFiles.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <vector>

#include "KeldraOpenError.h"
#include "WritablePaths.h"

namespace fs = std::filesystem;

namespace store_files {

namespace {

// Reads errno, so it must be called before anything else can change it.
std::string systemError(const std::string& what, const fs::path& path) {
  return what + " " + path.string() + ": " + std::strerror(errno);
}

std::string compactUtc(std::chrono::system_clock::time_point now) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[32];
  size_t length = std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &utc);
  return std::string(text, length);
}

void removeTemporaries(const fs::path& folder) {
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    if (entry.path().extension() == ".tmp") fs::remove(entry.path(), error);
  }
}

}  // namespace

void makePrivateFolder(const fs::path& folder) {
  if (folder.empty()) return;
  std::error_code error;
  if (fs::is_directory(folder, error)) return;
  fs::path failed;
  if (std::error_code made = createPrivateDirectories(folder, &failed))
    throw KeldraOpenError(KeldraOpenError::Kind::Io,
                          "Cannot create folder " + failed.string() + ": " + made.message());
  if (!fs::is_directory(folder, error))
    throw KeldraOpenError(KeldraOpenError::Kind::Io,
                          "Cannot create folder " + folder.string() + ": not a directory");
}

bool createPrivateFile(const fs::path& file) {
  // The mode is given at creation, so there is no moment when other users could open the new file.
  // O_EXCL makes the existence check and the creation one step.
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return false;
    throw std::runtime_error(systemError("Cannot create", file));
  }
  ::close(fd);
  return true;
}

void syncPath(const fs::path& path, bool folder) {
  int fd = ::open(path.c_str(), (folder ? O_RDONLY | O_DIRECTORY : O_RDWR) | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error(systemError("Cannot open", path));
  int result = ::fsync(fd);
  // close may overwrite errno, so the value from fsync is kept for the message.
  int error = errno;
  ::close(fd);
  if (result != 0) {
    errno = error;
    throw std::runtime_error(systemError("Cannot sync", path));
  }
}

void durableRename(const fs::path& from, const fs::path& to) {
  // rename replaces the target in one step, but only within one file system. It does not sync the
  // contents of the file; callers do that first, or a crash could leave the new name on incomplete
  // data.
  if (::rename(from.c_str(), to.c_str()) != 0)
    throw std::runtime_error(systemError("Cannot rename " + from.string() + " to", to));
  syncPath(to.parent_path().empty() ? fs::path(".") : to.parent_path(), true);
}

fs::path backupStore(SQLite::Database& database, const fs::path& backupFolder, int version,
                     std::chrono::system_clock::time_point now) {
  makePrivateFolder(backupFolder);
  removeTemporaries(backupFolder);
  const std::string stem = "keldra-" + compactUtc(now) + "-v" + std::to_string(version);
  fs::path target = backupFolder / (stem + ".db");
  // A further backup in the same second gets a number: for version 7 the name ends in -v7.db, then
  // -v7-2.db, then -v7-3.db.
  for (int n = 2; fs::exists(target); ++n)
    target = backupFolder / (stem + "-" + std::to_string(n) + ".db");
  fs::path temporary = target;
  temporary += ".tmp";
  // VACUUM INTO accepts an existing empty file, which keeps the copy private from the start.
  createPrivateFile(temporary);
  try {
    // VACUUM fails inside a transaction, so the caller must have none open on this connection.
    SQLite::Statement vacuum(database, "VACUUM INTO ?");
    vacuum.bind(1, temporary.string());
    vacuum.exec();
    syncPath(temporary, false);
    durableRename(temporary, target);
  } catch (...) {
    std::error_code ignored;
    // The error_code form keeps a failed cleanup from replacing the exception being rethrown.
    fs::remove(temporary, ignored);
    throw;
  }
  return target;
}

void pruneBackups(const fs::path& backupFolder, const fs::path& justMade, size_t keep) {
  std::vector<fs::path> backups;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(backupFolder, error)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("keldra-", 0) == 0 && entry.path().extension() == ".db")
      backups.push_back(entry.path());
  }
  // The names start with the UTC time, so the name order is the age order.
  std::sort(backups.begin(), backups.end(), std::greater<>());
  // With keep at 5 and 7 backups, indexes 5 and 6 are removed. justMade is compared as a path, not
  // as a file, so it must be built on the same backupFolder spelling, as the result of backupStore
  // is.
  for (size_t i = keep; i < backups.size(); ++i) {
    if (backups[i] != justMade) fs::remove(backups[i], error);
  }
}

void zipLogs(const fs::path& logFolder, const fs::path& backupFolder, uint64_t limitBytes) {
  struct LogFile {
    fs::path path;
    uint64_t size;
    fs::file_time_type written;
  };
  std::vector<LogFile> files;
  std::error_code error;
  if (fs::is_directory(logFolder, error)) {
    for (auto it = fs::recursive_directory_iterator(logFolder, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
      // is_regular_file follows links, so the link test is needed to keep files from elsewhere out
      // of the zip.
      if (it->is_symlink(error) || !it->is_regular_file(error)) continue;
      files.push_back({it->path(), it->file_size(error), it->last_write_time(error)});
    }
  }
  std::sort(files.begin(), files.end(),
            [](const LogFile& a, const LogFile& b) { return a.written > b.written; });

  makePrivateFolder(backupFolder);
  const fs::path target = backupFolder / "logs.zip";
  fs::path temporary = target;
  temporary += ".tmp";
  fs::remove(temporary, error);
  int zipError = 0;
  zip_t* archive = zip_open(temporary.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &zipError);
  if (archive == nullptr) {
    zip_error_t details;
    zip_error_init_with_code(&details, zipError);
    std::string text = zip_error_strerror(&details);
    zip_error_fini(&details);
    throw std::runtime_error("Cannot create " + temporary.string() + ": " + text);
  }
  auto fail = [&](const std::string& what) {
    // The text is copied before zip_discard, which frees the archive it comes from.
    std::string text = what + ": " + zip_strerror(archive);
    zip_discard(archive);
    fs::remove(temporary, error);
    throw std::runtime_error(text);
  };
  uint64_t total = 0;
  for (const LogFile& file : files) {
    // Skips only this file, so a smaller, older one may still fit: with a limit of 256 and sizes
    // 200, 100 and 40, the first and third are taken.
    if (total + file.size > limitBytes) continue;
    total += file.size;
    // The running log keeps growing: add exactly the length it had when listed.
    zip_source_t* source = zip_source_file(archive, file.path.c_str(), 0, zip_int64_t(file.size));
    if (source == nullptr) fail("Cannot read " + file.path.string());
    const std::string name = file.path.lexically_relative(logFolder).generic_string();
    if (zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE) < 0) {
      // libzip takes over the source only when the add succeeds; after a failure it must be freed
      // here.
      zip_source_free(source);
      fail("Cannot add " + file.path.string());
    }
  }
  // libzip reads and compresses the added files during this call, so a log that has vanished since
  // the listing makes it fail.
  if (zip_close(archive) != 0) fail("Cannot write " + temporary.string());
  if (!fs::exists(temporary)) {
    // libzip writes no file for an empty archive; an end record alone is a valid empty zip.
    createPrivateFile(temporary);
    static constexpr char kEmptyZip[22] = {'P', 'K', 5, 6};
    FILE* out = std::fopen(temporary.c_str(), "wb");
    if (out == nullptr || std::fwrite(kEmptyZip, 1, sizeof kEmptyZip, out) != sizeof kEmptyZip)
      throw std::runtime_error("Cannot write " + temporary.string());
    std::fclose(out);
  }
  ::chmod(temporary.c_str(), 0600);
  syncPath(temporary, false);
  durableRename(temporary, target);
}

}  // namespace store_files
