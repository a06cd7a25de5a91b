#include "JsonValue.h"

#include <nlohmann/json.hpp>

namespace {
const nlohmann::json& jsonNull() {
  static const nlohmann::json null;
  return null;
}
}  // namespace

JsonValue::JsonValue() = default;
JsonValue::JsonValue(const nlohmann::json& value)
    : value_(value.is_null() ? nullptr : std::make_unique<nlohmann::json>(value)) {}
JsonValue::JsonValue(nlohmann::json&& value)
    : value_(value.is_null() ? nullptr : std::make_unique<nlohmann::json>(std::move(value))) {}
JsonValue::JsonValue(const JsonValue& other)
    : value_(other.value_ ? std::make_unique<nlohmann::json>(*other.value_) : nullptr) {}
JsonValue::JsonValue(JsonValue&& other) noexcept = default;
JsonValue& JsonValue::operator=(const JsonValue& other) {
  if (this != &other)
    value_ = other.value_ ? std::make_unique<nlohmann::json>(*other.value_) : nullptr;
  return *this;
}
JsonValue& JsonValue::operator=(JsonValue&& other) noexcept = default;
JsonValue::~JsonValue() = default;

const nlohmann::json& JsonValue::get() const { return value_ ? *value_ : jsonNull(); }
nlohmann::json& JsonValue::get() {
  if (!value_) value_ = std::make_unique<nlohmann::json>();
  return *value_;
}
bool JsonValue::isNull() const { return get().is_null(); }

bool operator==(const JsonValue& a, const JsonValue& b) { return a.get() == b.get(); }
