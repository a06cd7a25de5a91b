#pragma once

// The registry of device rows: the current view (what the last refresh found), the known view
// (every row ever added or seeded from the store, so an absent device shows as missing and a
// returning one is recognised) and the ids discovered for the first time. Keys are the rows'
// ids, compared byte for byte.

#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "IDeviceRegistry.h"
#include "LogRateLimiter.h"
#include "UnifiedDeviceManager.h"

// What a row keeps while its device is away: names, labels, RDM and model data, the stable key
// and the problem stay; connection, identify, times, protocol states, Tolvex data and the IP
// configuration are cleared, and with ClearPorts the ports too.
void applyDisconnectReset(UIDevice& row, DisconnectMode mode);

// Both views are bounded: the current one by the unified model it mirrors, the known one by
// the same number, so that neither the device list nor the live document grows without bound.
// A row that was never confirmed (DeviceInfoBase::unconfirmed) is forgotten when its device
// goes instead of being kept as missing; past the bound, the row missing longest goes first.
// `clear` (a rediscovery) empties both views but remembers which ids were confirmed: a device
// found again under such an id comes back confirmed, as a stored one does after a restart.
class UIDeviceRegistry : public IDeviceRegistry {
 public:
  // The unified model's devices and the controller's own row.
  static constexpr size_t kKnownCapacity = UnifiedDeviceManager::kUnifiedDeviceCapacity + 1;

  bool hasDevice(const std::string& id) const override;
  std::optional<std::shared_ptr<UIDevice>> getDevice(const std::string& id) const override;
  std::optional<std::string> findDevice(const std::string& rdmUid) const override;
  std::vector<std::shared_ptr<UIDevice>> allDevices() const override;
  std::vector<UIDevice> missingDevices() const override;
  uint64_t deviceCount() const override;
  void addDevice(std::shared_ptr<UIDevice> device) override;
  void removeDevice(const std::string& id) override;
  void markDisconnected(const std::string& id, DisconnectMode mode) override;
  void clear() override;
  void clearChangedIds() override;
  bool isUnknown(const std::string& id) const override;
  std::vector<std::string> changedIds() const override;
  bool wasConfirmed(const std::string& id) const override;

  // Remembers a stored row as known and absent, after the disconnect reset with KeepPorts;
  // a null row or one with an empty id is ignored.
  void seedKnownDevice(std::shared_ptr<UIDevice> device);
  size_t knownDeviceCount() const { return knownDevices_.size(); }

 private:
  using RowMap = std::unordered_map<std::string, std::shared_ptr<UIDevice>>;

  // Marks the id as last seen now (added, seeded, or gone missing).
  void stamp(const std::string& id);
  // Drops the rows missing longest until the known view fits its bound.
  void trimKnown();

  RowMap devices_;
  RowMap knownDevices_;
  // Ids confirmed before the last `clear` and not found since; at most kKnownCapacity.
  std::unordered_set<std::string> confirmedBeforeClear_;
  LogRateLimiter unconfirmedDiscoveries_{LogRateLimiter::kDefaultIntervalNanos, 20};
  std::vector<std::string> newDeviceIds_;
  std::unordered_map<std::string, uint64_t> stamps_;
  uint64_t lastStamp_ = 0;
};
