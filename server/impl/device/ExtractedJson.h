#pragma once

// An optional JSON value for records whose headers must stay free of nlohmann/json.hpp: a
// copy is deep, so two records never share a value.

#include <memory>
#include <nlohmann/json_fwd.hpp>

class ExtractedJson {
 public:
  ExtractedJson();
  explicit ExtractedJson(nlohmann::json value);
  ExtractedJson(const ExtractedJson& other);
  ExtractedJson(ExtractedJson&& other) noexcept;
  ExtractedJson& operator=(const ExtractedJson& other);
  ExtractedJson& operator=(ExtractedJson&& other) noexcept;
  ExtractedJson& operator=(nlohmann::json value);
  ~ExtractedJson();

  bool has_value() const { return value_ != nullptr; }
  explicit operator bool() const { return has_value(); }
  // Only while a value is held.
  const nlohmann::json& operator*() const { return *value_; }
  const nlohmann::json* operator->() const { return value_.get(); }
  void reset();

  friend bool operator==(const ExtractedJson& a, const ExtractedJson& b);

 private:
  std::unique_ptr<nlohmann::json> value_;  // null while absent
};
