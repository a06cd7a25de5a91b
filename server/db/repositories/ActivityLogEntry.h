#pragma once

// The store's form of one device activity event. It carries the members of the API model's
// record with the enumerations as their texts, so the store needs no model library; the
// activity logger converts.

#include <optional>
#include <string>

struct ActivityLogEntryMetadata {
  std::optional<std::string> propertyName;
  std::optional<std::string> previousValue;
  std::optional<std::string> newValue;
  std::optional<std::string> status;
  std::optional<std::string> message;
  bool operator==(const ActivityLogEntryMetadata&) const = default;
};

struct ActivityLogEntry {
  std::string id;
  std::string deviceId;
  std::string timestamp;  // UTC "%Y-%m-%dT%H:%M:%SZ"
  std::string type;       // "DEVICE_DISCOVERY", "FIRMWARE_UPDATE", ...
  std::string summary;
  std::optional<std::string> priority;  // "CRITICAL", "ERROR", "WARNING", "INFO"
  std::optional<std::string> source;
  std::optional<std::string> requestId;
  std::optional<std::string> details;
  std::optional<ActivityLogEntryMetadata> metadata;
  bool operator==(const ActivityLogEntry&) const = default;
};
