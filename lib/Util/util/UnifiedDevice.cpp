#include "UnifiedDevice.h"

#include <optional>
#include <ostream>

#include "LogRateLimiter.h"
#include "OVLogging.h"
#include "UnifiedDeviceManager.h"

const char* protocolName(UnifiedDevice::Protocol protocol) {
  using P = UnifiedDevice::Protocol;
  switch (protocol) {
    case P::UNKNOWN:
      return "UNKNOWN";
    case P::RDM:
      return "RDM";
    case P::ARTNET:
      return "ARTNET";
    case P::SACN:
      return "SACN";
    case P::LLRP:
      return "LLRP";
    case P::RDMNET:
      return "RDMNET";
    case P::DMX:
      return "DMX";
    case P::TOLVEX:
      return "TOLVEX";
    case P::SIGNET:
      return "SIGNET";
    case P::COUNT:
      return "COUNT";
  }
  return "INVALID_PROTOCOL";
}

std::ostream& operator<<(std::ostream& os, UnifiedDevice::Protocol protocol) {
  return os << protocolName(protocol);
}

// ---------------------------------------------------------------------------------------
// PortInformation

UnifiedDevice::PortInformation::PortInformation(std::string name, bool isOutput, Protocol protocol,
                                                uint16_t universe, const UnifiedDeviceId& target,
                                                UnifiedDeviceManager* manager, UnifiedDevice* owner,
                                                UnifiedDevice* targetDevice)
    : name_(std::move(name)),
      isOutput_(isOutput),
      protocol_(protocol),
      universe_(universe),
      target_(target),
      manager_(manager),
      owner_(owner),
      targetDevice_(targetDevice) {}

namespace {
const char* directionText(bool isOutput) { return isOutput ? "output" : "input"; }
}  // namespace

void UnifiedDevice::PortInformation::setName(const std::string& name) {
  if (name == name_) return;
  OVPLOG_DEBUG << "Port '" << name_ << "' name changed to '" << name << "'";
  name_ = name;
}

void UnifiedDevice::PortInformation::setIsOutput(bool isOutput) {
  if (isOutput == isOutput_) return;
  OVPLOG_DEBUG << "Port '" << name_ << "' direction changed from " << directionText(isOutput_)
               << " to " << directionText(isOutput);
  isOutput_ = isOutput;
}

void UnifiedDevice::PortInformation::setProtocol(Protocol protocol) {
  if (protocol == protocol_) return;
  OVPLOG_DEBUG << "Port '" << name_ << "' protocol changed from " << unsigned(protocol_) << " to "
               << unsigned(protocol);
  protocol_ = protocol;
}

void UnifiedDevice::PortInformation::setUniverse(uint16_t universe) {
  if (universe == universe_) return;
  OVPLOG_DEBUG << "Port '" << name_ << "' universe changed from " << universe_ << " to "
               << universe;
  universe_ = universe;
}

void UnifiedDevice::PortInformation::setTarget(const UnifiedDeviceId& target) {
  OVPLOG_DEBUG << "Port '" << name_ << "' target changed from " << target_ << " to " << target;
  target_ = target;
}

void UnifiedDevice::PortInformation::setTargetDevice(UnifiedDevice* device) {
  if (device != nullptr && device == owner_) {
    OVPLOG_WARNING << "Prevented self-reference: port on device " << owner_->getId()
                   << " cannot have itself as target";
    targetDevice_ = nullptr;
    target_ = UnifiedDeviceId();
    return;
  }
  targetDevice_ = device;
  target_ = device != nullptr ? device->getId() : UnifiedDeviceId();
}

UnifiedDevice* UnifiedDevice::PortInformation::getTargetDevice() const {
  if (targetDevice_ != nullptr) return targetDevice_;
  if (manager_ != nullptr && target_.hasUuid()) return manager_->findByUuid(target_.getUuid());
  return nullptr;
}

bool UnifiedDevice::PortInformation::hasTargetDevice() const {
  return target_.hasUuid() && getTargetDevice() != nullptr;
}

// ---------------------------------------------------------------------------------------
// UnifiedDevice

UnifiedDevice::UnifiedDevice(const UnifiedDeviceId& id) : id_(id) {}

bool UnifiedDevice::addDevice(Protocol protocol, util::DeviceInfoBase* record) {
  OVPLOG_DEBUG << "addDevice called on " << id_ << " for Protocol " << protocol;
  return deviceInfos_.add(protocol, record);
}

util::DeviceInfoBase* UnifiedDevice::getDeviceInfo(Protocol protocol) const {
  auto* value = deviceInfos_.findValue(protocol);
  return value != nullptr ? *value : nullptr;
}

void UnifiedDevice::setDeviceInfo(Protocol protocol, util::DeviceInfoBase* record) {
  if (auto* value = deviceInfos_.findValue(protocol)) *value = record;
}

size_t UnifiedDevice::removeDeviceInfo(const util::DeviceInfoBase* record) {
  return std::erase_if(deviceInfos_,
                       [record](const auto& entry) { return entry.second == record; });
}

bool UnifiedDevice::hasProtocol(Protocol protocol) const {
  return deviceInfos_.containsKey(protocol);
}

bool UnifiedDevice::hasNetworkProtocol() const {
  for (Protocol protocol : {Protocol::ARTNET, Protocol::LLRP, Protocol::TOLVEX, Protocol::SACN,
                            Protocol::RDMNET, Protocol::SIGNET}) {
    if (hasProtocol(protocol)) return true;
  }
  return false;
}

bool UnifiedDevice::addPort(uint16_t port, const PortInformation& info) {
  OVPLOG_DEBUG << "addPort called on " << id_ << " port " << port << " target=" << info.target_;
  auto [first, last] = ports_.equal_range(port);
  for (auto it = first; it != last; ++it) {
    PortInformation& existing = it->second;
    if (!existing.isEmpty()) continue;
    OVPLOG_INFO << "Empty port found for " << port << ": " << existing.target_;
    existing = info;
    OVPLOG_INFO << "Replaced port " << port << " with " << info.target_;
    return true;
  }
  return ports_.add(port, info);
}

UnifiedDevice::PortInformation* UnifiedDevice::getPort(uint16_t port) {
  return ports_.findValue(port);
}

void UnifiedDevice::clearPorts() {
  ports_.clear();
  children_.clear();
}

bool UnifiedDevice::addChild(uint16_t port, UnifiedDevice* child) {
  if (child == nullptr) return false;
  if (child->id_ == id_) {
    OVPLOG_WARNING << "Prevented self-reference: device " << id_
                   << " cannot be its own child at port " << port;
    return false;
  }

  UnifiedDevice* oldParent = child->parent_;
  std::optional<uint16_t> oldPort;
  if (oldParent == this) {
    for (const auto& [number, info] : ports_) {
      if (info.getTargetDevice() != child) continue;
      if (number == port) return true;
      oldPort = number;
      break;
    }
  }

  OVPLOG_DEBUG << "addChild called on " << id_ << " port " << port << " child " << child->id_;
  PortInformation info("", true, Protocol::UNKNOWN, 0, {}, nullptr, this, nullptr);
  info.setTargetDevice(child);
  if (!addPort(port, info)) return false;

  if (oldParent != nullptr && oldParent != this) {
    oldParent->removeChild(child);
  } else if (oldPort) {
    removeChild(*oldPort, child);
  }
  child->parent_ = this;
  return true;
}

bool UnifiedDevice::removeChild(uint16_t port, UnifiedDevice* child) {
  if (child == nullptr) return false;
  // Forgetting forged devices removes them by the hundred: one limiter for every device.
  static LogRateLimiter removals(LogRateLimiter::kDefaultIntervalNanos, 20);
  if (const auto heldBack = removals.admit()) {
    OVPLOG_DEBUG << "removeChild called on " << id_ << " port " << port << " child " << child->id_
                 << suppressedNote(*heldBack);
  }
  auto [first, last] = ports_.equal_range(port);
  for (auto it = first; it != last; ++it) {
    PortInformation& info = it->second;
    if (info.getTargetDevice() != child) continue;
    info.targetDevice_ = nullptr;
    info.target_ = UnifiedDeviceId();
    child->parent_ = nullptr;
    return true;
  }
  return false;
}

bool UnifiedDevice::removeChild(UnifiedDevice* child) {
  // One call per port number, in ascending order; records are emptied, never erased.
  for (auto it = ports_.begin(); it != ports_.end(); it = ports_.upper_bound(it->first)) {
    if (removeChild(it->first, child)) return true;
  }
  return false;
}

const UnifiedDevice::ChildMap& UnifiedDevice::getChildren() {
  children_.clear();
  for (const auto& [number, info] : ports_) {
    UnifiedDevice* device = info.getTargetDevice();
    if (device == nullptr || children_.isFull()) continue;
    children_.add(number, device);
  }
  return children_;
}

void UnifiedDevice::setName(const std::string& name) {
  name_ = name;
  hasName_ = true;
}

void UnifiedDevice::clearName() {
  name_.clear();
  hasName_ = false;
}

std::string UnifiedDevice::getDisplayName() const {
  for (Protocol protocol : {Protocol::ARTNET, Protocol::RDM}) {
    if (const util::DeviceInfoBase* record = getDeviceInfo(protocol)) {
      std::string name = record->displayName();
      if (!name.empty()) return name;
    }
  }
  return "Unknown";
}

std::string UnifiedDevice::getProtocolsString() const {
  if (deviceInfos_.empty()) return "None";
  std::string text;
  for (const auto& entry : deviceInfos_) {
    if (!text.empty()) text += ", ";
    text += protocolName(entry.first);
  }
  return text;
}

void UnifiedDevice::setProblem(const std::string& reason) {
  problematic_ = true;
  problemReason_ = reason;
}

void UnifiedDevice::clearProblem() {
  problematic_ = false;
  problemReason_.clear();
}

size_t UnifiedDevice::rewritePortTargets(const Uuid& oldUuid, const Uuid& newUuid) {
  size_t count = 0;
  for (auto& entry : ports_) {
    PortInformation& info = entry.second;
    // A target without UUID leads nowhere: it never matches, not even an all-zero UUID.
    if (!info.target_.hasUuid() || info.target_.getUuid() != oldUuid) continue;
    UnifiedDeviceId target = info.target_;
    target.setUuid(newUuid);
    info.setTarget(target);
    ++count;
  }
  return count;
}
