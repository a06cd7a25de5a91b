/*
 * Keeps the Tolvex nodes in tables keyed by IP (device, record, refresh times, flags, demand) and
 * changes those tables together when a node is forgotten, moved or cleared. Devices leaving the
 * table are cancelled and handed to the reaper instead of being destroyed in place, and records
 * pass through the erasing callback before they go. A tick first runs finished HTTP callbacks,
 * which renew the records, then drops expired IP changes, refreshes pages and finally marks silent
 * nodes as disconnected.
 */
#include "TolvexManager.h"

#include <utility>

#include "OVLogging.h"
#include "StringFunctions.h"

namespace tolvex {

namespace {

constexpr const char* kPollEvent = "protocol.tolvex.poll";
constexpr const char* kDeviceFoundEvent = "protocol.tolvex.device_found";

// Moves the entry of `from` to `to`, replacing one already there; the value keeps its
// address. Null when `from` has no entry.
template <class Map>
typename Map::mapped_type* rekey(Map& map, const std::string& from, const std::string& to) {
  auto node = map.extract(from);
  if (node.empty()) return nullptr;
  // Inserting a node under an occupied key would leave the old entry in place, so that entry goes
  // first. It is dropped without any callback; a caller that must retire a device or announce a
  // record does so before calling.
  map.erase(to);
  node.key() = to;
  return &map.insert(std::move(node)).position->second;
}

}  // namespace

TolvexManager::TolvexManager(TolvexClock clock) : clock_(std::move(clock)) {
  loadRefreshIntervals();
}

TolvexManager::~TolvexManager() {
  Lock guard(mutex_);
  for (auto record = deviceInfos_.begin(); record != deviceInfos_.end();) {
    auto next = std::next(record);
    eraseDeviceInfo(record);
    record = next;
  }
  // A device somebody still holds must not report into a manager that is gone.
  for (auto& [ip, device] : devices_) {
    device->setHttpSuccessCallback(nullptr);
    retireDevice(std::move(device));
  }
  devices_.clear();
}

// The mutex is recursive, so the holder may go on calling the manager's methods from the same
// thread.
TolvexManager::Lock TolvexManager::lock() { return Lock(mutex_); }

void TolvexManager::setMode(ProtocolMode mode) {
  Lock guard(mutex_);
  mode_ = mode;
}

ProtocolMode TolvexManager::getMode() const {
  Lock guard(mutex_);
  return mode_;
}

// ---- device table -----------------------------------------------------------------------

TolvexDevice* TolvexManager::addDevice(const std::string& ip, uint16_t port, std::string basePath) {
  Lock guard(mutex_);
  if (devices_.count(ip) != 0) return nullptr;
  auto device = std::make_shared<TolvexDevice>(ip, port, std::move(basePath));
  device->setTimeout(timeoutMs);
  bindHttpSuccessCallback(device);
  devices_.emplace(ip, device);
  TolvexDeviceInfo& record = deviceInfos_[ip];
  // The time-out counts from registration; a zero here would exempt the node from
  // removeTimeoutedDevices.
  record.lastSeenUs = clock_.systemMicros();
  record.connectionState = TolvexConnectionState::Unknown;
  return device.get();
}

// Makes successful requests renew the node's record. The function holds a plain `this`, which is
// why the destructor clears it from the registered devices.
void TolvexManager::bindHttpSuccessCallback(const std::shared_ptr<TolvexDevice>& device) {
  // The weak reference keeps the device, its client and this function from owning each other.
  device->setHttpSuccessCallback([this, weak = std::weak_ptr<TolvexDevice>(device)] {
    const std::shared_ptr<TolvexDevice> alive = weak.lock();
    if (!alive) return;
    Lock guard(mutex_);
    // A device already let go must not mark the record of whatever now holds its IP.
    if (!isRegistered(*alive)) return;
    // The IP is read from the device at call time, not captured, so the right record is found
    // after a move.
    auto record = deviceInfos_.find(alive->ip());
    if (record == deviceInfos_.end()) return;
    const int64_t now = clock_.systemMicros();
    record->second.lastSeenUs = now;
    record->second.lastSuccessUs = now;
    record->second.connectionState = TolvexConnectionState::Connected;
  });
}

bool TolvexManager::isRegistered(const TolvexDevice& device) const {
  auto found = devices_.find(device.ip());
  // Comparing the pointer matters because another device may have been registered at the same IP
  // since.
  return found != devices_.end() && found->second.get() == &device;
}

bool TolvexManager::hasDevice(const std::string& ip) {
  Lock guard(mutex_);
  return devices_.count(ip) != 0;
}

TolvexDevice* TolvexManager::getDevice(const std::string& ip) {
  Lock guard(mutex_);
  auto found = devices_.find(ip);
  return found != devices_.end() ? found->second.get() : nullptr;
}

// The shared pointer keeps the device alive after it leaves the table, which the plain pointer
// from getDevice does not.
std::shared_ptr<TolvexDevice> TolvexManager::getSharedDevice(const std::string& ip) {
  Lock guard(mutex_);
  auto found = devices_.find(ip);
  return found != devices_.end() ? found->second : nullptr;
}

TolvexDeviceInfo* TolvexManager::getDeviceInfo(const std::string& ip) {
  Lock guard(mutex_);
  auto found = deviceInfos_.find(ip);
  return found != deviceInfos_.end() ? &found->second : nullptr;
}

void TolvexManager::forEachDeviceInfo(
    const std::function<void(const std::string& ip, TolvexDeviceInfo&)>& visit) {
  Lock guard(mutex_);
  // `visit` must not erase records: the recursive mutex would not stop it, and the loop would
  // continue from an invalid iterator.
  for (auto& [ip, record] : deviceInfos_) visit(ip, record);
}

// Takes no lock itself, so the caller must hold the mutex.
std::vector<std::shared_ptr<TolvexDevice>> TolvexManager::snapshotDevices() const {
  std::vector<std::shared_ptr<TolvexDevice>> list;
  list.reserve(devices_.size());
  for (const auto& entry : devices_) list.push_back(entry.second);
  return list;
}

// Takes over the table's reference and leaves the entry with an empty pointer, so callers erase
// that entry right after.
void TolvexManager::retireDevice(std::shared_ptr<TolvexDevice> device) {
  if (!device) return;
  device->cancel();
  reaper_.release(std::move(device));
}

// Invalidates `record`, so a loop over the table takes its next iterator before calling. The
// callback must not erase the record itself.
void TolvexManager::eraseDeviceInfo(std::map<std::string, TolvexDeviceInfo>::iterator record) {
  if (deviceInfoErasingCallback_) deviceInfoErasingCallback_(record->second);
  deviceInfos_.erase(record);
}

// Needs the mutex held. `ip` must not refer to a key inside one of these tables, because it is
// still read after the first erase. Announced IP changes are left alone.
void TolvexManager::forgetIp(const std::string& ip) {
  if (auto device = devices_.find(ip); device != devices_.end()) {
    retireDevice(std::move(device->second));
    devices_.erase(device);
  }
  if (auto record = deviceInfos_.find(ip); record != deviceInfos_.end()) eraseDeviceInfo(record);
  lastRefresh_.erase(ip);
  inFlight_.erase(ip);
  paused_.erase(ip);
  holdUntil_.erase(ip);
  normalDemand_.erase(ip);
  activeDemand_.erase(ip);
  pendingEndpoints_.erase(ip);
}

bool TolvexManager::removeDevice(const std::string& ip) {
  Lock guard(mutex_);
  // Without a device nothing is touched, so demand already noted for that IP stays.
  if (devices_.count(ip) == 0) return false;
  forgetIp(ip);
  return true;
}

// Announced IP changes and the callbacks survive. A new table keyed by IP has to be handled here,
// in forgetIp and in moveDeviceToIp.
void TolvexManager::clearDevices() {
  Lock guard(mutex_);
  for (auto record = deviceInfos_.begin(); record != deviceInfos_.end();) {
    auto next = std::next(record);
    eraseDeviceInfo(record);
    record = next;
  }
  for (auto& entry : devices_) retireDevice(std::move(entry.second));
  devices_.clear();
  lastRefresh_.clear();
  inFlight_.clear();
  paused_.clear();
  holdUntil_.clear();
  normalDemand_.clear();
  activeDemand_.clear();
  pendingEndpoints_.clear();
}

bool TolvexManager::moveDeviceToIp(const std::string& oldIp, const std::string& newIp) {
  Lock guard(mutex_);
  // Equal addresses must stop here, or the next block would retire the very device that is to be
  // moved.
  if (oldIp.empty() || newIp.empty() || oldIp == newIp) return false;
  if (devices_.count(oldIp) == 0) return false;

  // Retired before rekey, which would otherwise drop the old occupant on the spot, possibly
  // destroying it under the mutex.
  if (auto replaced = devices_.find(newIp); replaced != devices_.end()) {
    retireDevice(std::move(replaced->second));
    devices_.erase(replaced);
  }
  std::shared_ptr<TolvexDevice>& device = *rekey(devices_, oldIp, newIp);
  // The device's own IP has to follow its key, because isRegistered looks it up by that IP.
  // Otherwise its successes would be ignored and dispatchHttpCompletions would treat it as let go.
  device->setIp(newIp);

  if (deviceInfos_.count(oldIp) != 0) {
    if (auto replaced = deviceInfos_.find(newIp); replaced != deviceInfos_.end()) {
      // Done by hand because rekey would drop the record without telling the erasing callback.
      eraseDeviceInfo(replaced);
    }
    TolvexDeviceInfo& record = *rekey(deviceInfos_, oldIp, newIp);
    const std::optional<IPv4> address = StringFunctions::tryParseIpv4(newIp);
    record.ipv4 = address ? address->value() : 0;
    // The new address has yet to answer. lastSeenUs moves along unchanged, so the time-out keeps
    // counting from the last contact at the old address.
    record.connectionState = TolvexConnectionState::Unknown;
  }
  rekey(lastRefresh_, oldIp, newIp);
  // Cleared instead of carried over, so that a read started at the old address does not leave the
  // new one marked as busy.
  if (bool* inFlight = rekey(inFlight_, oldIp, newIp)) *inFlight = false;
  rekey(paused_, oldIp, newIp);
  rekey(holdUntil_, oldIp, newIp);
  rekey(normalDemand_, oldIp, newIp);
  rekey(activeDemand_, oldIp, newIp);
  rekey(pendingEndpoints_, oldIp, newIp);

  // Comes last, when the tables already use the new address.
  if (deviceMovedCallback_) deviceMovedCallback_(oldIp, newIp);
  return true;
}

// ---- IP changes and callbacks -----------------------------------------------------------

void TolvexManager::registerIpChange(const std::string& oldIp, const std::string& newIp) {
  Lock guard(mutex_);
  // A second announcement for the same new address replaces the first and starts its lifetime
  // again.
  ipChanges_[newIp] = IpChange{oldIp, clock_.steadyNanos() + kIpChangeLifetimeNs};
  OVLOG(2)
      .event(kDeviceFoundEvent)
      .metadata("oldIp", oldIp)
      .metadata("newIp", newIp)
      .message("Tolvex device IP change registered");
}

std::optional<std::string> TolvexManager::takeIpChange(const std::string& newIp) {
  Lock guard(mutex_);
  // Extracting hands an announcement out once. Its expiry is not checked here; that is left to
  // expireIpChanges.
  auto node = ipChanges_.extract(newIp);
  if (node.empty()) return std::nullopt;
  return std::move(node.mapped().oldIp);
}

void TolvexManager::expireIpChanges() {
  Lock guard(mutex_);
  const int64_t now = clock_.steadyNanos();
  std::erase_if(ipChanges_, [now](const auto& entry) { return entry.second.expiresNs <= now; });
}

void TolvexManager::setDeviceIpChangedCallback(DeviceIpChangedCallback callback) {
  Lock guard(mutex_);
  deviceIpChangedCallback_ = std::move(callback);
}

void TolvexManager::setDeviceMovedCallback(DeviceMovedCallback callback) {
  Lock guard(mutex_);
  deviceMovedCallback_ = std::move(callback);
}

void TolvexManager::setIndexRefreshedCallback(IndexRefreshedCallback callback) {
  Lock guard(mutex_);
  indexRefreshedCallback_ = std::move(callback);
}

void TolvexManager::setDeviceInfoErasingCallback(DeviceInfoErasingCallback callback) {
  Lock guard(mutex_);
  deviceInfoErasingCallback_ = std::move(callback);
}

void TolvexManager::notifyDeviceIpChanged(const Uuid& uuid, const std::string& oldIp,
                                          const std::string& newIp) {
  Lock guard(mutex_);
  if (deviceIpChangedCallback_) deviceIpChangedCallback_(uuid, oldIp, newIp);
}

// ---- tick -------------------------------------------------------------------------------

void TolvexManager::removeTimeoutedDevices(int64_t nowUs) {
  Lock guard(mutex_);
  if (mode_ == ProtocolMode::Passive) return;
  // Widened before multiplying, since 32 bits would overflow above 2147483 ms. The initial 5000 ms
  // give 5000000 us.
  const int64_t limitUs = int64_t{timeoutMs} * 1000;
  for (auto& [ip, record] : deviceInfos_) {
    // Skipping nodes already disconnected keeps the log to one line per silence; the next
    // successful request sets them to Connected again.
    if (record.lastSeenUs == 0 || record.connectionState == TolvexConnectionState::Disconnected) {
      continue;
    }
    const int64_t elapsedUs = nowUs - record.lastSeenUs;
    // A node silent for exactly the limit still counts as present. If the wall clock was set back,
    // the elapsed time is negative and the node stays too.
    if (elapsedUs <= limitUs) continue;
    OVLOG(3)
        .event(kPollEvent)
        .metadata("device", ip)
        .metadata("elapsedSeconds", static_cast<long long>(elapsedUs / 1'000'000))
        .metadata("timeoutSeconds", static_cast<int32_t>(timeoutMs / 1000))
        .message("Tolvex device timed out");
    record.connectionState = TolvexConnectionState::Disconnected;
  }
}

void TolvexManager::dispatchHttpCompletions() {
  std::vector<std::shared_ptr<TolvexDevice>> devices;
  {
    Lock guard(mutex_);
    // The copied references keep the devices alive while completions run without the mutex, so a
    // completion may add or remove devices without disturbing the loop below.
    devices = snapshotDevices();
  }
  for (const auto& device : devices) {
    if (device->hasClient()) device->dispatchHttpCompletions();
  }
  // A completion may have let a device go; this list may then hold its last reference, and
  // its destruction belongs on the reaper's thread, not on the tick.
  Lock guard(mutex_);
  for (auto& device : devices) {
    if (!isRegistered(*device)) reaper_.release(std::move(device));
  }
}

void TolvexManager::tick() {
  // Runs first so that an answer already waiting renews lastSeenUs before the time-out check looks
  // at it.
  dispatchHttpCompletions();
  const int64_t nowUs = clock_.systemMicros();
  expireIpChanges();
  refreshDevices(std::string());
  removeTimeoutedDevices(nowUs);
}

}  // namespace tolvex
