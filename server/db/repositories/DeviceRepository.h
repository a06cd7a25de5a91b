#pragma once

#include <optional>

#include "IDeviceRepository.h"

class Keldra;

namespace SQLite {
class Database;
class Statement;
}  // namespace SQLite

class DeviceRepository : public IDeviceRepository {
 public:
  // Live rows kept per rig: as many as the network view holds (the unified model's devices
  // and the controller's row). Past it, the oldest rows a snapshot no longer lists go, so
  // devices that outside traffic made appear over time cannot grow the store without bound.
  static constexpr size_t kStoredDeviceCapacity = 257;

  explicit DeviceRepository(Keldra& store) : store_(store) {}

  bool loadDevices(const std::string& rigId, std::vector<StoredDevice>& devices) override;
  bool markDevicesDeleted(const std::string& rigId) override;
  bool upsertDevices(const std::string& rigId, const std::vector<StoredDevice>& devices) override;

  // The parts below run inside a caller's transaction, under the store lock.
  // Throws std::runtime_error for a document that is not a JSON object.
  static void upsertLocked(SQLite::Database& database, const std::string& rigId,
                           const std::vector<StoredDevice>& devices);
  static std::vector<StoredDevice> loadLocked(SQLite::Database& database, const std::string& rigId);
  // Deletes the oldest live rows of the rig that `listed` does not hold until at most
  // kStoredDeviceCapacity are left.
  static void trimLocked(SQLite::Database& database, const std::string& rigId,
                         const std::vector<StoredDevice>& listed);
  // Binds one device's columns to the upsert statement (parameters by column name).
  static void bindDevice(SQLite::Statement& statement, const std::string& rigId,
                         const StoredDevice& device);
  // Rebuilds the document of one row of loadLocked's query; no value when unreadable.
  static std::optional<StoredDevice> deviceFromRow(SQLite::Statement& row);

 private:
  Keldra& store_;
};
