#pragma once

// One JSON value held by a record whose header must not include nlohmann/json.hpp (a
// command's previous and expected values). Copies are deep; a new or moved-from value is
// JSON null.

#include <memory>
#include <nlohmann/json_fwd.hpp>

class JsonValue {
 public:
  JsonValue();
  JsonValue(const nlohmann::json& value);
  JsonValue(nlohmann::json&& value);
  JsonValue(const JsonValue& other);
  JsonValue(JsonValue&& other) noexcept;
  JsonValue& operator=(const JsonValue& other);
  JsonValue& operator=(JsonValue&& other) noexcept;
  ~JsonValue();

  const nlohmann::json& get() const;
  nlohmann::json& get();
  bool isNull() const;

  friend bool operator==(const JsonValue& a, const JsonValue& b);

 private:
  std::unique_ptr<nlohmann::json> value_;  // null stands for JSON null
};
