#pragma once

// The quiet update session as the device controller reports it: whether one is active, its
// key, and the uploads that belong to it.

#include <cstdint>
#include <string>
#include <vector>

namespace mx::impl {

struct QuietUpdateItem {
  std::string deviceId;
  std::string requestId;
  std::string kind;
  std::string stage;
  std::string phase;
  std::string message;
  std::string firmwareFilename;
  std::string webFilename;
  int32_t progress = 0;
};

struct QuietUpdateSessionStatus {
  bool active = false;
  std::string sessionId;
  // The integer mean of the items' progress; 0 without items.
  int32_t progress = 0;
  std::vector<QuietUpdateItem> items;  // in no defined order
};

}  // namespace mx::impl
