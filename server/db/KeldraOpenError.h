#pragma once

#include <stdexcept>
#include <string>

// Why the store could not be opened or brought to this program's schema. Nothing has been
// written to the file when this is thrown, unless the text says where a backup went.
class KeldraOpenError : public std::runtime_error {
 public:
  enum class Kind {
    NotADatabase,      // random bytes, a truncated or damaged header
    ForeignDatabase,   // another program's SQLite file
    NewerStore,        // written by a newer Marlix
    ChangedSchema,     // an applied file differs from the one beside the program
    MissingMigration,  // a file below the applied version was never applied
    BadSchemaFiles,    // init.sql missing, a migration file misnamed or duplicated
    Damaged,           // quick_check failed
    BackupFailed,
    MigrationFailed,
    Io,  // folders, permissions, the file itself
  };
  KeldraOpenError(Kind kind, const std::string& message)
      : std::runtime_error(message), kind_(kind) {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};
