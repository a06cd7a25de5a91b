#pragma once

#include <map>
#include <string>

class IMetadataRepository {
 public:
  virtual ~IMetadataRepository() = default;
  // Clears the map and fills it sorted by key; false after logging (rows read so far kept).
  virtual bool getAllMetadata(std::map<std::string, std::string>& values) = 0;
  // Every pair in one transaction, in key order; on an error nothing is written and false.
  // Other keys are left alone.
  virtual bool storeMetadata(const std::map<std::string, std::string>& values) = 0;
};
