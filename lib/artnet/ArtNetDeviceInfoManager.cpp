#include "ArtNetDeviceInfoManager.h"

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
    reply.data[ArtPollReplyMembers::STATUS2] = local_.status2;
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
