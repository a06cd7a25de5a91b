#pragma once

// Brings an open store to the schema beside the program: init.sql (version 0) on a fresh
// store, then the numbered migrations, each checked against the SHA-256 recorded when it was
// applied.

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace SQLite {
class Database;
}

struct SchemaFile {
  int version = 0;
  std::string name;  // "init" for version 0
  std::filesystem::path path;
  std::string text;
  std::string checksum;  // lower-case hex SHA-256 of the bytes
};

struct SchemaFiles {
  SchemaFile init;
  std::vector<SchemaFile> migrations;  // ascending versions, 1 and up
  int newestVersion() const { return migrations.empty() ? 0 : migrations.back().version; }
};

class StoreMigrator {
 public:
  struct Paths {
    std::filesystem::path store;
    std::filesystem::path schemaFolder;
    std::filesystem::path backupFolder;
    std::filesystem::path logFolder;
  };

  StoreMigrator(SQLite::Database& database, Paths paths, std::chrono::system_clock::time_point now);

  // init.sql and migrations/NNNN_name.sql; throws KeldraOpenError (BadSchemaFiles).
  static SchemaFiles readSchemaFiles(const std::filesystem::path& schemaFolder);

  // Runs init.sql and every migration in one transaction; returns the version reached.
  int createFresh(const SchemaFiles& files);
  // Checks the applied versions against the files and applies the pending ones after a
  // backup; returns the version reached. Throws KeldraOpenError.
  int migrateExisting(const SchemaFiles& files);

 private:
  struct Applied {
    int version;
    std::string checksum;
  };
  std::vector<Applied> readApplied();
  // The files still to apply; throws when the store and the files disagree.
  std::vector<const SchemaFile*> pending(const SchemaFiles& files,
                                         const std::vector<Applied>& applied);
  // Runs one file statement by statement; throws std::runtime_error naming the statement.
  void runFile(const SchemaFile& file);
  void record(const SchemaFile& file);

  SQLite::Database& database_;
  Paths paths_;
  std::chrono::system_clock::time_point now_;
};
