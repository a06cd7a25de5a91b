#include "ArtNetDeviceInfoManager.h"

#include <array>

namespace {
// A port of the node's record whose changes the manager's port hook decides.
class RecordPort : public ArtNetPort {
 public:
  RecordPort(ArtNetDeviceInfoManager& manager, size_t index, const ArtNetPort& port)
      : ArtNetPort(port), manager_(manager), index_(index) {}

 protected:
  bool inputUniverseChangeRequested(uint16_t) override { return allowed(); }
  bool outputUniverseChangeRequested(uint16_t) override { return allowed(); }
  bool mergeLtpChangeRequested(bool) override { return allowed(); }
  bool rdmEnableChangeRequested(bool) override { return allowed(); }
  bool outputStyleContinuousChangeRequested(bool) override { return allowed(); }

 private:
  bool allowed() { return manager_.portChangeRequested(index_); }

  ArtNetDeviceInfoManager& manager_;
  size_t index_;
};
}  // namespace

bool ArtNetDeviceInfoManager::changePort(size_t index,
                                         const std::function<bool(ArtNetPort&)>& change) {
  std::array<ArtNetPort, 4 * ArtNetDeviceInfo::MAX_BIND_INDEXES> ports;
  const size_t count = local_.listPorts(ports);
  if (index >= count) return false;
  if (auto* self = dynamic_cast<ArtNetPort*>(this); self != nullptr && index == 0) {
    if (!change(*self)) return false;
    local_.storePort(0, *self);
    return true;
  }
  RecordPort port(*this, index, ports[index]);
  if (!change(port)) return false;
  local_.storePort(index, port);
  return true;
}

size_t ArtNetDeviceInfoManager::buildPollReplies(std::span<ArtPollReplyMembers> out) const {
  if (out.size() < local_.bindIndexes.size()) return 0;
  size_t built = 0;
  for (const auto& [bindIndex, stored] : local_.bindIndexes) {
    ArtPollReplyMembers reply = stored;
    reply.setIp(local_.network.ip);
    reply.setVersInfo(local_.firmwareVersion);
    reply.setOem(local_.oem);
    reply.setEstaMan(local_.estaManufacturer);
    reply.setLongName(local_.longNameText());
    reply.setMac(local_.network.mac);
    reply.setBindIp(local_.network.ip);
    reply.data[ArtPollReplyMembers::ACN_PRIORITY] = local_.acnPriority;
    reply.data[ArtPollReplyMembers::STATUS1] = local_.status1;
    // The DHCP-used bit tells what the address is now, whichever way it was set.
    constexpr uint8_t kDhcpUsed = 0x02;
    reply.data[ArtPollReplyMembers::STATUS2] =
        uint8_t((local_.status2 & ~kDhcpUsed) | (local_.network.dhcp ? kDhcpUsed : 0));
    reply.data[ArtPollReplyMembers::STATUS3] = local_.status3;
    reply.setDefaultResponderUid(local_.defaultResponderUid);
    // Other bind indexes keep the short name stored for them: their port's name.
    if (bindIndex == local_.lowestBindIndex) reply.setShortName(local_.shortNameText());
    out[built++] = reply;
  }
  return built;
}

bool ArtNetDeviceInfoManager::setNetSwitch(uint8_t value) {
  if (!netSwitchChangeRequested(value)) return false;
  local_.portAddressBase = uint16_t((local_.portAddressBase & 0x00FF) | (value & 0x7F) << 8);
  return true;
}

bool ArtNetDeviceInfoManager::setSubSwitch(uint8_t value) {
  if (!subSwitchChangeRequested(value)) return false;
  local_.portAddressBase = uint16_t((local_.portAddressBase & 0x7F0F) | (value & 0x0F) << 4);
  return true;
}

bool ArtNetDeviceInfoManager::setShortName(std::string_view name) {
  if (!shortNameChangeRequested(name)) return false;
  local_.setShortNameText(name);
  return true;
}

bool ArtNetDeviceInfoManager::setLongName(std::string_view name) {
  if (!longNameChangeRequested(name)) return false;
  local_.setLongNameText(name);
  return true;
}

bool ArtNetDeviceInfoManager::setAnalysisMode(bool on) {
  if (!analysisModeChangeRequested(on)) return false;
  local_.analysisMode = on;
  return true;
}

bool ArtNetDeviceInfoManager::setIndicatorState(uint8_t state) {
  if (!indicatorStateChangeRequested(state)) return false;
  local_.status1 = uint8_t((local_.status1 & 0x3F) | (state & 0x03) << 6);
  return true;
}

bool ArtNetDeviceInfoManager::setFailsafeMode(uint8_t mode) {
  if (!failsafeModeChangeRequested(mode)) return false;
  local_.status3 = uint8_t((local_.status3 & 0x3F) | (mode & 0x03) << 6);
  return true;
}
