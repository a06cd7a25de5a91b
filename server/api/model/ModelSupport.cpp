#include "ModelSupport.h"

#include <nlohmann/json.hpp>

namespace org::openapitools::server::model {

namespace {
const JsonMap::Map& emptyMap() {
  static const JsonMap::Map empty;
  return empty;
}
}  // namespace

JsonMap::JsonMap() = default;

JsonMap::JsonMap(Map entries) {
  if (!entries.empty()) entries_ = std::make_unique<Map>(std::move(entries));
}

JsonMap::JsonMap(const JsonMap& other)
    : entries_(other.entries_ ? std::make_unique<Map>(*other.entries_) : nullptr) {}

JsonMap::JsonMap(JsonMap&& other) noexcept = default;

JsonMap& JsonMap::operator=(const JsonMap& other) {
  if (this != &other) {
    entries_ = other.entries_ ? std::make_unique<Map>(*other.entries_) : nullptr;
  }
  return *this;
}

JsonMap& JsonMap::operator=(JsonMap&& other) noexcept = default;

JsonMap::~JsonMap() = default;

const JsonMap::Map& JsonMap::entries() const { return entries_ ? *entries_ : emptyMap(); }

JsonMap::Map& JsonMap::entries() {
  if (!entries_) entries_ = std::make_unique<Map>();
  return *entries_;
}

bool JsonMap::empty() const { return !entries_ || entries_->empty(); }

size_t JsonMap::size() const { return entries_ ? entries_->size() : 0; }

bool operator==(const JsonMap& a, const JsonMap& b) { return a.entries() == b.entries(); }

}  // namespace org::openapitools::server::model
