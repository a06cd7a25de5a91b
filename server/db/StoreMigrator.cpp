#include "StoreMigrator.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <sstream>

#include "KeldraOpenError.h"
#include "OVLogging.h"
#include "Sha256.h"
#include "StoreFiles.h"
#include "TimeText.h"

namespace fs = std::filesystem;
using Kind = KeldraOpenError::Kind;

namespace {

constexpr int kApplicationId = 0x4D524C58;  // "MRLX"

struct StatementFailure {
  int statement;
  std::string text;
};

std::string readWhole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw KeldraOpenError(Kind::BadSchemaFiles, "Cannot read schema file " + path.string());
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

SchemaFile loadFile(const fs::path& path, int version, std::string name) {
  SchemaFile file{version, std::move(name), path, readWhole(path), {}};
  file.checksum = sha256Hex(file.text);
  return file;
}

// Statements that would end or nest the migration's transaction.
bool controlsTransaction(const char* sql) {
  while (*sql && std::isspace(static_cast<unsigned char>(*sql))) ++sql;
  std::string word;
  while (*sql && std::isalpha(static_cast<unsigned char>(*sql)))
    word.push_back(char(std::toupper(static_cast<unsigned char>(*sql++))));
  return word == "BEGIN" || word == "COMMIT" || word == "END" || word == "ROLLBACK" ||
         word == "SAVEPOINT" || word == "RELEASE" || word == "VACUUM" || word == "ATTACH" ||
         word == "DETACH";
}

// Four digits, "_", anything, ".sql": meant as a migration, so it must be named right.
bool isCandidate(const std::string& name) {
  if (name.size() < 9 || name.compare(name.size() - 4, 4, ".sql") != 0 || name[4] != '_')
    return false;
  return std::all_of(name.begin(), name.begin() + 4, [](char c) { return c >= '0' && c <= '9'; });
}

bool validName(const std::string& name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
}

}  // namespace

StoreMigrator::StoreMigrator(SQLite::Database& database, Paths paths,
                             std::chrono::system_clock::time_point now)
    : database_(database), paths_(std::move(paths)), now_(now) {}

SchemaFiles StoreMigrator::readSchemaFiles(const fs::path& schemaFolder) {
  SchemaFiles files;
  const fs::path init = schemaFolder / "init.sql";
  std::error_code error;
  if (!fs::is_regular_file(init, error))
    throw KeldraOpenError(Kind::BadSchemaFiles, "Schema file " + init.string() + " is missing");
  files.init = loadFile(init, 0, "init");

  std::map<int, SchemaFile> byVersion;
  const fs::path folder = schemaFolder / "migrations";
  if (fs::is_directory(folder, error)) {
    for (const auto& entry : fs::directory_iterator(folder, error)) {
      const std::string name = entry.path().filename().string();
      if (!isCandidate(name)) continue;
      std::string migrationName = name.substr(5, name.size() - 9);
      if (!validName(migrationName) || !entry.is_regular_file(error))
        throw KeldraOpenError(Kind::BadSchemaFiles,
                              "Migration file " + entry.path().string() + " is misnamed");
      int version = std::stoi(name.substr(0, 4));
      if (version == 0)
        throw KeldraOpenError(Kind::BadSchemaFiles, "Migration file " + entry.path().string() +
                                                        " uses version 0, which is init.sql");
      if (byVersion.count(version))
        throw KeldraOpenError(Kind::BadSchemaFiles, "Migration file " + entry.path().string() +
                                                        " repeats version " +
                                                        std::to_string(version) + " of " +
                                                        byVersion[version].path.string());
      byVersion.emplace(version, loadFile(entry.path(), version, migrationName));
    }
  }
  for (auto& [version, file] : byVersion) files.migrations.push_back(std::move(file));
  return files;
}

void StoreMigrator::runFile(const SchemaFile& file) {
  sqlite3* handle = database_.getHandle();
  const char* next = file.text.c_str();
  int number = 0;
  while (*next) {
    sqlite3_stmt* statement = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(handle, next, -1, &statement, &tail);
    if (rc != SQLITE_OK) throw StatementFailure{number + 1, sqlite3_errmsg(handle)};
    if (statement == nullptr) {  // blanks or comments only
      next = tail;
      continue;
    }
    ++number;
    if (controlsTransaction(next)) {
      sqlite3_finalize(statement);
      throw StatementFailure{number, "a migration must not control transactions"};
    }
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
    }
    std::string message = sqlite3_errmsg(handle);
    sqlite3_finalize(statement);
    if (rc != SQLITE_DONE) throw StatementFailure{number, message};
    if (sqlite3_get_autocommit(handle))
      throw StatementFailure{number, "the statement ended the migration's transaction"};
    next = tail;
  }
}

void StoreMigrator::record(const SchemaFile& file) {
  SQLite::Statement insert(database_,
                           "INSERT INTO schema_migrations (version, name, checksum, applied_at) "
                           "VALUES (?, ?, ?, ?)");
  insert.bind(1, file.version);
  insert.bind(2, file.name);
  insert.bind(3, file.checksum);
  insert.bind(4, formatIso8601Utc(now_));
  insert.exec();
}

int StoreMigrator::createFresh(const SchemaFiles& files) {
  const SchemaFile* current = &files.init;
  try {
    SQLite::Transaction transaction(database_, SQLite::TransactionBehavior::IMMEDIATE);
    runFile(files.init);
    database_.exec("PRAGMA application_id = " + std::to_string(kApplicationId));
    record(files.init);
    for (const SchemaFile& file : files.migrations) {
      current = &file;
      runFile(file);
      record(file);
    }
    database_.exec("PRAGMA user_version = " + std::to_string(files.newestVersion()));
    transaction.commit();
  } catch (const StatementFailure& failure) {
    throw KeldraOpenError(Kind::MigrationFailed,
                          "Schema file " + current->path.string() + " failed at statement " +
                              std::to_string(failure.statement) + ": " + failure.text +
                              "; the new store " + paths_.store.string() + " stays empty");
  } catch (const SQLite::Exception& error) {
    throw KeldraOpenError(Kind::MigrationFailed,
                          "Cannot create the store " + paths_.store.string() + ": " + error.what());
  }
  return files.newestVersion();
}

std::vector<StoreMigrator::Applied> StoreMigrator::readApplied() {
  std::vector<Applied> applied;
  SQLite::Statement query(database_,
                          "SELECT version, checksum FROM schema_migrations ORDER BY version");
  while (query.executeStep())
    applied.push_back({query.getColumn(0).getInt(), query.getColumn(1).getString()});
  return applied;
}

std::vector<const SchemaFile*> StoreMigrator::pending(const SchemaFiles& files,
                                                      const std::vector<Applied>& applied) {
  std::map<int, const SchemaFile*> known{{0, &files.init}};
  for (const SchemaFile& file : files.migrations) known[file.version] = &file;
  const std::string store = paths_.store.string();
  if (applied.empty() || applied.front().version != 0)
    throw KeldraOpenError(Kind::ChangedSchema,
                          store + " has no record of " + files.init.path.string());
  int highest = 0;
  for (const Applied& row : applied) {
    auto file = known.find(row.version);
    if (file == known.end() || row.version > files.newestVersion())
      throw KeldraOpenError(Kind::NewerStore,
                            store + " was written by a newer Marlix (schema version " +
                                std::to_string(applied.back().version) + ", this program knows " +
                                std::to_string(files.newestVersion()) + ")");
    if (file->second->checksum != row.checksum)
      throw KeldraOpenError(
          Kind::ChangedSchema,
          file->second->path.string() + " was changed after it was applied to " + store);
    highest = std::max(highest, row.version);
  }
  std::vector<const SchemaFile*> result;
  for (const SchemaFile& file : files.migrations) {
    bool done = std::any_of(applied.begin(), applied.end(),
                            [&](const Applied& row) { return row.version == file.version; });
    if (done) continue;
    if (file.version < highest)
      throw KeldraOpenError(Kind::MissingMigration,
                            "Migration " + file.path.string() + " is missing from " + store +
                                " although version " + std::to_string(highest) + " is applied");
    result.push_back(&file);
  }
  return result;
}

int StoreMigrator::migrateExisting(const SchemaFiles& files) {
  int version = 0;
  std::vector<const SchemaFile*> todo;
  {
    // IMMEDIATE so that a second process cannot migrate between the check and the work.
    SQLite::Transaction check(database_, SQLite::TransactionBehavior::IMMEDIATE);
    std::vector<Applied> applied = readApplied();
    todo = pending(files, applied);
    version = applied.back().version;
  }
  if (todo.empty()) return version;

  {
    SQLite::Statement quickCheck(database_, "PRAGMA quick_check");
    std::string answer = quickCheck.executeStep() ? quickCheck.getColumn(0).getString() : "";
    if (answer != "ok")
      throw KeldraOpenError(
          Kind::Damaged,
          paths_.store.string() + " failed its quick check before migrating: " + answer);
  }
  fs::path backup;
  try {
    backup = store_files::backupStore(database_, paths_.backupFolder, version, now_);
  } catch (const std::exception& error) {
    throw KeldraOpenError(Kind::BackupFailed, "Could not back up the store " +
                                                  paths_.store.string() +
                                                  " before migrating: " + error.what());
  }
  try {
    store_files::zipLogs(paths_.logFolder, paths_.backupFolder);
  } catch (const std::exception& error) {
    OVLOG(3)
        .event("store.migration.logs_zip_failed")
        .error(error.what())
        .message("Could not zip the logs before migrating the store");
  }

  const SchemaFile* current = todo.front();
  database_.exec("PRAGMA foreign_keys = OFF");
  try {
    SQLite::Transaction transaction(database_, SQLite::TransactionBehavior::IMMEDIATE);
    todo = pending(files, readApplied());  // another process may have migrated meanwhile
    for (const SchemaFile* file : todo) {
      current = file;
      runFile(*file);
      record(*file);
    }
    {
      SQLite::Statement foreignKeys(database_, "PRAGMA foreign_key_check");
      if (foreignKeys.executeStep()) throw StatementFailure{0, "foreign key check failed"};
    }
    database_.exec("PRAGMA user_version = " + std::to_string(files.newestVersion()));
    transaction.commit();
  } catch (const StatementFailure& failure) {
    database_.exec("PRAGMA foreign_keys = ON");
    throw KeldraOpenError(Kind::MigrationFailed,
                          "Migration " + current->path.string() + " failed at statement " +
                              std::to_string(failure.statement) + ": " + failure.text +
                              "; the store is unchanged (schema version " +
                              std::to_string(version) + "); a backup is at " + backup.string());
  } catch (const SQLite::Exception& error) {
    database_.exec("PRAGMA foreign_keys = ON");
    throw KeldraOpenError(Kind::MigrationFailed,
                          "Migration " + current->path.string() + " failed: " + error.what() +
                              "; the store is unchanged (schema version " +
                              std::to_string(version) + "); a backup is at " + backup.string());
  }
  database_.exec("PRAGMA foreign_keys = ON");
  store_files::pruneBackups(paths_.backupFolder, backup);
  OVLOG(2)
      .event("store.migration.applied")
      .metadata("fromVersion", int32_t(version))
      .metadata("toVersion", int32_t(files.newestVersion()))
      .metadata("backup", backup.string())
      .message("Store migrated");
  return files.newestVersion();
}
