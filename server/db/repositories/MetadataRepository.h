#pragma once

#include "IMetadataRepository.h"

class Keldra;

class MetadataRepository : public IMetadataRepository {
 public:
  explicit MetadataRepository(Keldra& store) : store_(store) {}

  bool getAllMetadata(std::map<std::string, std::string>& values) override;
  bool storeMetadata(const std::map<std::string, std::string>& values) override;

 private:
  Keldra& store_;
};
