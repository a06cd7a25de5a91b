#pragma once

// A private folder per test with a store in it, and small helpers to read it back.

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "ExecutableDirectory.h"
#include "Keldra.h"
#include "SourceTree.h"

namespace store_test {

namespace fs = std::filesystem;

class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (fs::temp_directory_path() / "keldra-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempFolder() {
    std::error_code ignored;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

inline fs::path shippedSchema() { return executableDirectory() / "data" / "db"; }

inline fs::path sourceFolder() { return mx::test::sourceTreePath(); }

inline fs::path fixture(const std::string& name) {
  return sourceFolder() / "server" / "db" / "tests" / "fixtures" / name;
}

inline Keldra::Options optionsIn(const fs::path& root, fs::path schema = shippedSchema()) {
  Keldra::Options options;
  options.storePath = root / "data" / "keldra.db";
  options.backupDirectory = root / "backup";
  options.logDirectory = root / "logs";
  options.schemaDirectory = std::move(schema);
  options.historyInterval = std::chrono::milliseconds(20);
  options.historyRetryDelay = std::chrono::milliseconds(10);
  return options;
}

inline void writeFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << text;
}

inline std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A copy of the shipped schema that a test may add migrations to.
inline fs::path schemaCopy(const fs::path& root) {
  fs::path schema = root / "schema";
  fs::create_directories(schema / "migrations");
  fs::copy_file(shippedSchema() / "init.sql", schema / "init.sql");
  return schema;
}

inline int64_t count(Keldra& store, const std::string& sql) {
  auto guard = store.lock();
  return store.database().execAndGet(sql).getInt64();
}

}  // namespace store_test
