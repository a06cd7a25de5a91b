#pragma once

#include <string>
#include <vector>

// What a rig is made of when it is created or edited; the universes already checked.
struct RigDefinition {
  std::string name;
  std::string scopeMode;
  std::vector<int> selectedUniverses;  // ascending, no duplicates
};

struct RigRecord {
  std::string id;
  std::string name;
  std::string scopeMode;
  std::vector<int> selectedUniverses;
  std::string createdAt;  // UTC "%Y-%m-%dT%H:%M:%SZ"
  std::string updatedAt;
};
