#include "TolvexJsonComparison.h"

#include <nlohmann/json.hpp>

namespace {

// nlohmann's equality already compares integer, unsigned and floating numbers by value.
bool scalarEqual(const nlohmann::json& expected, const nlohmann::json& actual) {
  if (expected.is_number() != actual.is_number()) return false;
  return expected == actual;
}

}  // namespace

bool jsonContains(const nlohmann::json& expected, const nlohmann::json& actual) {
  if (expected.is_null()) return true;
  if (expected.is_object()) {
    if (!actual.is_object()) return false;
    for (const auto& [key, value] : expected.items()) {
      const auto found = actual.find(key);
      if (found == actual.end() || !jsonContains(value, *found)) return false;
    }
    return true;
  }
  if (expected.is_array()) {
    if (!actual.is_array() || actual.size() != expected.size()) return false;
    for (size_t i = 0; i < expected.size(); ++i) {
      if (!jsonContains(expected[i], actual[i])) return false;
    }
    return true;
  }
  return scalarEqual(expected, actual);
}

bool jsonArrayContains(const nlohmann::json& expected, const nlohmann::json& actual) {
  if (!expected.is_array() || !actual.is_array() || actual.size() < expected.size()) return false;
  for (size_t i = 0; i < expected.size(); ++i) {
    const nlohmann::json& entry = expected[i];
    if (entry.is_null() || (entry.is_object() && entry.empty())) continue;
    if (!jsonContains(entry, actual[i])) return false;
  }
  return true;
}

bool jsonArrayContainsByKey(const nlohmann::json& expected, const nlohmann::json& actual,
                            const std::string& key) {
  if (!expected.is_object() || !actual.is_array()) return false;
  const auto wanted = expected.find(key);
  if (wanted == expected.end()) return false;
  for (const nlohmann::json& element : actual) {
    if (!element.is_object()) continue;
    const auto value = element.find(key);
    if (value != element.end() && scalarEqual(*wanted, *value))
      return jsonContains(expected, element);
  }
  return false;
}
