#include "ExtractedJson.h"

#include <nlohmann/json.hpp>

ExtractedJson::ExtractedJson() = default;
ExtractedJson::ExtractedJson(nlohmann::json value)
    : value_(std::make_unique<nlohmann::json>(std::move(value))) {}
ExtractedJson::ExtractedJson(const ExtractedJson& other)
    : value_(other.value_ ? std::make_unique<nlohmann::json>(*other.value_) : nullptr) {}
ExtractedJson::ExtractedJson(ExtractedJson&& other) noexcept = default;
ExtractedJson& ExtractedJson::operator=(const ExtractedJson& other) {
  if (this != &other) {
    value_ = other.value_ ? std::make_unique<nlohmann::json>(*other.value_) : nullptr;
  }
  return *this;
}
ExtractedJson& ExtractedJson::operator=(ExtractedJson&& other) noexcept = default;
ExtractedJson& ExtractedJson::operator=(nlohmann::json value) {
  value_ = std::make_unique<nlohmann::json>(std::move(value));
  return *this;
}
ExtractedJson::~ExtractedJson() = default;

void ExtractedJson::reset() { value_.reset(); }

bool operator==(const ExtractedJson& a, const ExtractedJson& b) {
  if (!a.value_ || !b.value_) return !a.value_ && !b.value_;
  return *a.value_ == *b.value_;
}
