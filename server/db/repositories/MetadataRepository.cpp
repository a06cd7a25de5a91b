#include "MetadataRepository.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include "Keldra.h"
#include "OVLogging.h"

bool MetadataRepository::getAllMetadata(std::map<std::string, std::string>& values) {
  values.clear();
  try {
    auto guard = store_.lock();
    SQLite::Statement query(store_.database(), "SELECT key, value FROM metadata ORDER BY key");
    while (query.executeStep())
      values[query.getColumn(0).getString()] = query.getColumn(1).getString();
    return true;
  } catch (const std::exception& error) {
    OVLOG(4)
        .event("store.metadata.read_failed")
        .error(error.what())
        .message("MetadataRepository::getAllMetadata failed");
    return false;
  }
}

bool MetadataRepository::storeMetadata(const std::map<std::string, std::string>& values) {
  try {
    auto guard = store_.lock();
    SQLite::Transaction transaction(store_.database(), SQLite::TransactionBehavior::IMMEDIATE);
    SQLite::Statement insert(store_.database(),
                             "INSERT OR REPLACE INTO metadata (key, value) VALUES (:key, :value)");
    for (const auto& [key, value] : values) {
      insert.bind(":key", key);
      insert.bind(":value", value);
      insert.exec();
      insert.reset();
    }
    transaction.commit();
    return true;
  } catch (const std::exception& error) {
    OVLOG(4)
        .event("store.metadata.write_failed")
        .error(error.what())
        .message("MetadataRepository::storeMetadata failed");
    return false;
  }
}
