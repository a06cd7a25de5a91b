#pragma once

#include <string>

// A device record as it crosses the store boundary: its id and the compact JSON text of its
// stored form. The store never sees the view model's types.
struct StoredDevice {
  std::string id;
  std::string json;
  bool operator==(const StoredDevice&) const = default;
};
