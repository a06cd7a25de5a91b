#include "ArtNetDeviceInfo.h"

#include <mutex>

#include "OVLogging.h"

namespace {

constexpr const char* kDefaultShortName = "Orvane Device";
constexpr const char* kDefaultLongName = "Orvane ArtNet Device";

uint32_t directionOfPortType(uint8_t portType) {
  if (portType & ArtPollReplyMembers::PORT_TYPE_OUTPUT) return ArtNetPort::Output;
  if (portType & ArtPollReplyMembers::PORT_TYPE_INPUT) return ArtNetPort::Input;
  return ArtNetPort::None;
}

uint8_t portTypeWithDirection(const ArtNetPort& port) {
  uint8_t type = port.portType;
  if (port.direction == ArtNetPort::Output) type |= ArtPollReplyMembers::PORT_TYPE_OUTPUT;
  if (port.direction == ArtNetPort::Input) type |= ArtPollReplyMembers::PORT_TYPE_INPUT;
  return type;
}

void writePort(ArtPollReplyMembers& reply, size_t i, const ArtNetPort& port) {
  reply.data[ArtPollReplyMembers::PORT_TYPES + i] = portTypeWithDirection(port);
  reply.data[ArtPollReplyMembers::GOOD_INPUT + i] = port.goodInput;
  reply.data[ArtPollReplyMembers::GOOD_OUTPUT_A + i] = port.goodOutputA;
  reply.data[ArtPollReplyMembers::GOOD_OUTPUT_B + i] = port.goodOutputB;
  reply.data[ArtPollReplyMembers::SW_IN + i] = uint8_t(port.swIn & 0x0F);
  reply.data[ArtPollReplyMembers::SW_OUT + i] = uint8_t(port.swOut & 0x0F);
}

size_t portsOf(const ArtPollReplyMembers& reply) {
  const uint16_t count = reply.numPorts();
  return count < 4 ? count : 4;
}

}  // namespace

ArtNetDeviceInfo::ArtNetDeviceInfo() {
  setShortNameText(kDefaultShortName);
  setLongNameText(kDefaultLongName);
}

ArtNetDeviceInfo::ArtNetDeviceInfo(const ArtNetNetworkIdentity& identity) : ArtNetDeviceInfo() {
  network = identity;
  initialNetwork = identity;
}

std::mutex& ArtNetDeviceInfo::nameMutex() {
  static std::mutex mutex;
  return mutex;
}

std::string ArtNetDeviceInfo::shortNameText() const {
  std::lock_guard lock(nameMutex());
  return artnet::readFixedName(shortName);
}
std::string ArtNetDeviceInfo::longNameText() const {
  std::lock_guard lock(nameMutex());
  return artnet::readFixedName(longName);
}
void ArtNetDeviceInfo::setShortNameText(std::string_view name) {
  std::lock_guard lock(nameMutex());
  artnet::writeFixedName(shortName, name);
}
void ArtNetDeviceInfo::setLongNameText(std::string_view name) {
  std::lock_guard lock(nameMutex());
  artnet::writeFixedName(longName, name);
}

ArtPollReplyMembers ArtNetDeviceInfo::buildDefaultReply(uint8_t bindIndex,
                                                        std::span<const ArtNetPort> ports) const {
  ArtPollReplyMembers reply = ArtPollReplyMembers::empty();
  reply.setIp(network.ip);
  reply.setVersInfo(firmwareVersion);
  reply.data[ArtPollReplyMembers::NET_SWITCH] = netSwitch();
  reply.data[ArtPollReplyMembers::SUB_SWITCH] = subSwitch();
  reply.setOem(oem);
  reply.data[ArtPollReplyMembers::STATUS1] = status1;
  reply.setEstaMan(estaManufacturer);
  reply.setShortName(shortNameText());
  reply.setLongName(longNameText());
  uint16_t used = 0;
  for (size_t i = 0; i < ports.size() && i < 4; ++i) {
    if (ports[i].direction != ArtNetPort::None) ++used;
    writePort(reply, i, ports[i]);
  }
  reply.setNumPorts(used);
  reply.data[ArtPollReplyMembers::ACN_PRIORITY] = acnPriority;
  reply.data[ArtPollReplyMembers::STYLE] = style;
  reply.setMac(network.mac);
  reply.setBindIp(network.ip);
  reply.data[ArtPollReplyMembers::BIND_INDEX] = bindIndex;
  reply.data[ArtPollReplyMembers::STATUS2] = status2;
  reply.data[ArtPollReplyMembers::STATUS3] = status3;
  reply.setDefaultResponderUid(defaultResponderUid);
  reply.setUser(artnet::POLL_REPLY_USER);
  reply.setRefreshRate(refreshRate);
  return reply;
}

bool ArtNetDeviceInfo::addPort(const ArtNetPort& port, uint8_t bindIndex) {
  ArtPollReplyMembers* reply = bindIndexes.findValue(bindIndex);
  if (reply == nullptr) {
    ArtPollReplyMembers created = buildDefaultReply(bindIndex, {});
    created.data[ArtPollReplyMembers::NET_SWITCH] = uint8_t((port.portAddressBase >> 8) & 0x7F);
    created.data[ArtPollReplyMembers::SUB_SWITCH] = uint8_t((port.portAddressBase & 0xFF) >> 4);
    if (!bindIndexes.add(bindIndex, created)) {
      OVPLOG_WARNING << "ArtNetDeviceInfo::addPort failed: Map is full";
      return false;
    }
    reply = bindIndexes.findValue(bindIndex);
  }
  const uint8_t existing = reply->data[ArtPollReplyMembers::PORT_TYPES];
  if (existing & (ArtPollReplyMembers::PORT_TYPE_INPUT | ArtPollReplyMembers::PORT_TYPE_OUTPUT))
    return false;
  writePort(*reply, 0, port);
  reply->setNumPorts(1);
  return true;
}

size_t ArtNetDeviceInfo::listPorts(std::span<ArtNetPort> out) const {
  size_t written = 0;
  for (const auto& [bindIndex, reply] : bindIndexes) {
    const uint16_t base = uint16_t((reply.data[ArtPollReplyMembers::NET_SWITCH] & 0x7F) << 8 |
                                   (reply.data[ArtPollReplyMembers::SUB_SWITCH] & 0x0F) << 4);
    for (size_t i = 0; i < portsOf(reply); ++i) {
      if (written == out.size()) return written;
      ArtNetPort& port = out[written++];
      port.portType = reply.data[ArtPollReplyMembers::PORT_TYPES + i];
      port.direction = directionOfPortType(port.portType);
      port.swIn = reply.data[ArtPollReplyMembers::SW_IN + i] & 0x0F;
      port.swOut = reply.data[ArtPollReplyMembers::SW_OUT + i] & 0x0F;
      port.goodInput = reply.data[ArtPollReplyMembers::GOOD_INPUT + i];
      port.goodOutputA = reply.data[ArtPollReplyMembers::GOOD_OUTPUT_A + i];
      port.goodOutputB = reply.data[ArtPollReplyMembers::GOOD_OUTPUT_B + i];
      port.portAddressBase = base;
    }
  }
  return written;
}

ArtNetDeviceInfo::PortLocation ArtNetDeviceInfo::findPortByIndex(size_t flatIndex) const {
  size_t index = 0;
  for (const auto& [bindIndex, reply] : bindIndexes) {
    const size_t count = portsOf(reply);
    if (flatIndex < index + count) return {bindIndex, uint8_t(flatIndex - index), true};
    index += count;
  }
  return {};
}

bool ArtNetDeviceInfo::storePort(size_t flatIndex, const ArtNetPort& port) {
  const PortLocation at = findPortByIndex(flatIndex);
  if (!at.found) return false;
  ArtPollReplyMembers& reply = *bindIndexes.findValue(at.bindIndex);
  reply.data[ArtPollReplyMembers::GOOD_INPUT + at.port] = port.goodInput;
  reply.data[ArtPollReplyMembers::GOOD_OUTPUT_A + at.port] = port.goodOutputA;
  reply.data[ArtPollReplyMembers::GOOD_OUTPUT_B + at.port] = port.goodOutputB;
  reply.data[ArtPollReplyMembers::SW_IN + at.port] = uint8_t(port.swIn & 0x0F);
  reply.data[ArtPollReplyMembers::SW_OUT + at.port] = uint8_t(port.swOut & 0x0F);
  return true;
}

void ArtNetDeviceInfo::storePortAddressBaseInReplies() {
  for (auto& [bindIndex, reply] : bindIndexes) {
    reply.data[ArtPollReplyMembers::NET_SWITCH] = netSwitch();
    reply.data[ArtPollReplyMembers::SUB_SWITCH] = subSwitch();
  }
}

bool ArtNetDeviceInfo::updateFromPollReply(const ArtPollReplyMembers& reply) {
  const uint8_t bind = reply.data[ArtPollReplyMembers::BIND_INDEX];
  if (!bindIndexes.containsKey(bind) && bindIndexes.size() >= MAX_BIND_INDEXES) return false;
  if (bind < lowestBindIndex) lowestBindIndex = bind;
  bindIndexes.removeKey(bind);
  bindIndexes.add(bind, reply);

  const bool representsNode =
      bind == 0 || bind == 1 ||
      (!bindIndexes.containsKey(0) && !bindIndexes.containsKey(1) && bind == lowestBindIndex);
  if (!representsNode) return true;
  setShortNameText(reply.shortName());
  setLongNameText(reply.longName());
  status1 = reply.data[ArtPollReplyMembers::STATUS1];
  status2 = reply.data[ArtPollReplyMembers::STATUS2];
  status3 = reply.data[ArtPollReplyMembers::STATUS3];
  acnPriority = reply.data[ArtPollReplyMembers::ACN_PRIORITY];
  portAddressBase = uint16_t((reply.data[ArtPollReplyMembers::NET_SWITCH] & 0x7F) << 8 |
                             (reply.data[ArtPollReplyMembers::SUB_SWITCH] & 0x0F) << 4);
  estaManufacturer = reply.estaMan();
  oem = reply.oem();
  firmwareVersion = reply.versInfo();
  style = reply.data[ArtPollReplyMembers::STYLE];
  refreshRate = reply.refreshRate();
  defaultResponderUid = reply.defaultResponderUid();
  network.ip = reply.ip();
  network.mac = reply.mac();
  return true;
}
